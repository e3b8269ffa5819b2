// Host tensors: 32-bit floats in row-major order with a shape, and the host operations on them
// that the engine shares (matrix product, embedding gather, broadcast add, softmax, RMS norm,
// SiLU product). Everything runs on the calling thread and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrune::core {

// Dimensions, outermost first; a 2-D tensor is [rows, columns].
using Shape = std::vector<std::size_t>;

// Failure of a tensor operation: Empty, or ShapeMismatch with the expected and the got shape.
class TensorError {
public:
    enum class Kind { Empty, ShapeMismatch };

    static TensorError empty() { return TensorError(Kind::Empty, {}, {}); }
    static TensorError shape_mismatch(Shape expected, Shape got) {
        return TensorError(Kind::ShapeMismatch, std::move(expected), std::move(got));
    }

    Kind kind() const { return kind_; }
    const Shape& expected() const { return expected_; }
    const Shape& got() const { return got_; }

    // "Empty tensor" / "Shape mismatch: expected [2, 64], got [4]".
    std::string display() const;
    // Empty / ShapeMismatch { expected: [2, 64], got: [4] }: what failed invariants print.
    std::string debug() const;

    bool operator==(const TensorError&) const = default;

private:
    TensorError(Kind kind, Shape expected, Shape got)
        : kind_(kind), expected_(std::move(expected)), got_(std::move(got)) {}

    Kind kind_;
    Shape expected_;
    Shape got_;
};

// "[2, 64]"; "[]" for an empty list.
std::string shape_text(const Shape& shape);

struct Tensor {
    std::vector<float> data;  // row-major, last dimension fastest
    Shape shape;

    // Embedding lookup: the rows `ids` of a [rows, dim] table, as [len(ids), dim].
    static Result<Tensor, TensorError> gather_rows(const Tensor& table, std::span<const std::uint32_t> ids);

    // Adds `other` value by value when both hold as many values; else adds a [c] vector to every
    // row of a [r, c] tensor. Unchanged on failure.
    Status<TensorError> add_broadcast(const Tensor& other);
};

// [m, k] x [k, n] -> [m, n] on the calling thread. A zero m, k or n is valid.
Result<Tensor, TensorError> matmul_2d(const Tensor& a, const Tensor& b);

// Softmax over each run of the last dimension, in place; a run whose sum is not positive keeps
// its exponentials. Throws std::invalid_argument for a last dimension of 0.
void softmax_last_dim(Tensor& x);

// RMS normalisation over the last dimension, then multiplication by runs of `weight`.
// Throws std::invalid_argument for a last dimension of 0 or an empty weight.
Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps);

// gate <- silu(gate) * up, in place. On a size mismatch gate keeps silu(gate).
Status<TensorError> silu_elementwise_mul(Tensor& gate, const Tensor& up);

}  // namespace kestrune::core
