/*
 * Implements the host tensor operations declared alongside. Each checks shapes first: it returns a
 * TensorError for mismatched dimensions, and throws when a tensor's value count contradicts its
 * shape or its byte size overflows. It then loops over the row-major data directly. matmul_2d
 * hands the product to sgemm_row_major on a zero-filled output. softmax_last_dim and rms_norm walk
 * the flat data in runs of the last dimension, clamping the final run with min so it is never read
 * past. No function keeps state between calls.
 */
#include "kestrune_core/src/tensor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/checked.h"
#include "common/debug_text.h"
#include "kestrune_core/src/cpu_kernels/sgemm.h"

namespace kestrune::core {

std::string shape_text(const Shape& shape) { return debug_list(shape); }

std::string TensorError::display() const {
    if (kind_ == Kind::Empty) return "Empty tensor";
    return "Shape mismatch: expected " + shape_text(expected_) + ", got " + shape_text(got_);
}

std::string TensorError::debug() const {
    if (kind_ == Kind::Empty) return "Empty";
    return "ShapeMismatch { expected: " + shape_text(expected_) + ", got: " + shape_text(got_) + " }";
}

namespace {

// m x n values, or an exception when their byte size does not fit in the address space.
std::size_t checked_count(std::size_t m, std::size_t n) {
    // An empty result from checked_mul counts as overflow; the second test also keeps count *
    // sizeof(float) within size_t, so the byte size of the vector can be formed.
    const auto count = checked_mul(m, n);
    if (!count || *count > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        throw std::length_error("tensor of " + std::to_string(m) + " x " + std::to_string(n) +
                                " values does not fit in memory");
    }
    return *count;
}

// A tensor whose values do not fill its shape is a broken invariant of the caller: reading it
// by its shape would leave its storage.
void require_filled(const Tensor& t, std::size_t rows, std::size_t cols, const char* op) {
    // checked_count runs here too, so a shape whose product overflows throws length_error rather
    // than comparing against a wrapped count.
    if (t.data.size() != checked_count(rows, cols)) {
        throw std::logic_error(std::string(op) + ": tensor of shape " + shape_text(t.shape) + " holds " +
                               std::to_string(t.data.size()) + " values");
    }
}

}  // namespace

Result<Tensor, TensorError> matmul_2d(const Tensor& a, const Tensor& b) {
    if (a.shape.size() != 2 || b.shape.size() != 2) return err(TensorError::shape_mismatch({2}, a.shape));
    const std::size_t m = a.shape[0], k = a.shape[1], k2 = b.shape[0], n = b.shape[1];
    // Inner dimensions must agree: [2, 3] x [3, 4] passes and yields [2, 4], while [2, 3] x [4, 3]
    // reports a's shape as expected and b's as got.
    if (k != k2) return err(TensorError::shape_mismatch(a.shape, b.shape));
    require_filled(a, m, k, "matmul_2d");
    require_filled(b, k2, n, "matmul_2d");
    // The output is sized m * n through checked_count and starts at zero before sgemm_row_major
    // writes into it.
    Tensor c{std::vector<float>(checked_count(m, n), 0.0f), {m, n}};
    sgemm_row_major(m, n, k, a.data.data(), b.data.data(), c.data.data());
    return c;
}

Result<Tensor, TensorError> Tensor::gather_rows(const Tensor& table, std::span<const std::uint32_t> ids) {
    if (table.shape.size() != 2) return err(TensorError::shape_mismatch({2}, table.shape));
    const std::size_t rows = table.shape[0], dim = table.shape[1];
    require_filled(table, rows, dim, "gather_rows");
    // Every id is checked before room is reserved: a table of no rows may claim any width.
    for (std::uint32_t id : ids) {
        // A 10-row table asked for id 12 reports expected [10], got [12].
        if (id >= rows) return err(TensorError::shape_mismatch({rows}, {id}));
    }
    Tensor out;
    out.data.reserve(checked_count(ids.size(), dim));
    for (std::uint32_t id : ids) {
        // The id is widened before multiplying so the offset id * dim is formed in size_t;
        // require_filled guarantees rows * dim values, so every checked row lies inside the table.
        const float* row = table.data.data() + std::size_t{id} * dim;
        out.data.insert(out.data.end(), row, row + dim);
    }
    // With no ids the result is shape [0, dim] holding no values.
    out.shape = {ids.size(), dim};
    return out;
}

Status<TensorError> Tensor::add_broadcast(const Tensor& other) {
    // Equal value counts alone select this path, whatever the shapes: a [2, 3] tensor and a [6] or
    // [3, 2] one are added position by position.
    if (data.size() == other.data.size()) {
        for (std::size_t i = 0; i < data.size(); ++i) data[i] += other.data[i];
        return {};
    }
    // Otherwise the vector goes onto each row: for [2, 3] plus [3], values 0-2 and 3-5 each get
    // other[0..2]. A zero width is excluded because the stride loop would never advance.
    if (shape.size() == 2 && other.shape.size() == 1 && shape[1] == other.shape[0] && shape[1] != 0) {
        const std::size_t c = shape[1];
        for (std::size_t start = 0; start < data.size(); start += c) {
            for (std::size_t j = 0; j < c && start + j < data.size(); ++j) data[start + j] += other.data[j];
        }
        return {};
    }
    return err(TensorError::shape_mismatch(shape, other.shape));
}

void softmax_last_dim(Tensor& x) {
    if (x.shape.empty()) return;
    const std::size_t last = x.shape.back();
    // A zero stride would make the loop below spin forever, so it is refused up front.
    if (last == 0) throw std::invalid_argument("softmax_last_dim: last dimension is 0");
    float* values = x.data.data();
    for (std::size_t start = 0; start < x.data.size(); start += last) {
        const std::size_t len = std::min(last, x.data.size() - start);
        float* run = values + start;
        // Subtracting the run's maximum keeps every exponent at or below 0. For [1, 2, 3]: m = 3,
        // the exponentials are e^-2, e^-1 and 1, their sum is about 1.503, and the results are
        // about 0.090, 0.245 and 0.665.
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < len; ++i) {
            if (run[i] > m) m = run[i];  // NaN compares false: skipped
        }
        float s = 0.0f;
        for (std::size_t i = 0; i < len; ++i) {
            run[i] = std::exp(run[i] - m);
            s += run[i];
        }
        // Dividing only by a positive sum avoids turning a zero or NaN sum into infinities across
        // the run.
        if (s > 0.0f) {
            for (std::size_t i = 0; i < len; ++i) run[i] /= s;
        }
    }
}

Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps) {
    // Works on a copy, so x is left as it was.
    Tensor out = x;
    // A shapeless tensor skips normalisation, but the weight pass below still runs over its data.
    if (!x.shape.empty()) {
        const std::size_t last = x.shape.back();
        if (last == 0) throw std::invalid_argument("rms_norm: last dimension is 0");
        const float divisor = static_cast<float>(last);
        for (std::size_t start = 0; start < out.data.size(); start += last) {
            const std::size_t len = std::min(last, out.data.size() - start);
            float* run = out.data.data() + start;
            float ss = 0.0f;
            for (std::size_t i = 0; i < len; ++i) ss += run[i] * run[i];
            // r is the root of the mean square plus eps, always over the full last dimension. For
            // [3, 4] with eps 0: ss = 25, mean 12.5, r ≈ 3.536, giving ≈ 0.849 and 1.131.
            const float r = std::sqrt(ss / divisor + eps);
            for (std::size_t i = 0; i < len; ++i) run[i] /= r;
        }
    }
    const std::size_t w = weight.data.size();
    if (w == 0) throw std::invalid_argument("rms_norm: weight is empty");
    // The weight repeats in runs of its own length, not the last dimension's: six values with
    // three weights use each weight twice.
    for (std::size_t start = 0; start < out.data.size(); start += w) {
        const std::size_t len = std::min(w, out.data.size() - start);
        float* run = out.data.data() + start;
        for (std::size_t i = 0; i < len; ++i) run[i] *= weight.data[i];
    }
    return out;
}

Status<TensorError> silu_elementwise_mul(Tensor& gate, const Tensor& up) {
    // SiLU as g * sigmoid(g), applied before the size check; g = 0 gives 0, and a large positive g
    // gives nearly g.
    for (float& g : gate.data) g = (1.0f / (std::exp(-g) + 1.0f)) * g;
    if (gate.data.size() != up.data.size()) return err(TensorError::shape_mismatch(gate.shape, up.shape));
    for (std::size_t i = 0; i < gate.data.size(); ++i) gate.data[i] = up.data[i] * gate.data[i];
    return {};
}

}  // namespace kestrune::core
