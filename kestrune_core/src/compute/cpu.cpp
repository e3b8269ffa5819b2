/*
 * Holds the host implementation of the compute operations. Products go through product, which
 * takes the streaming row product when one row exactly fills both operands and matmul_2d
 * otherwise. The other operations hand off to the host tensor helpers, and a helper's shape error
 * becomes an internal CallError carrying its debug text.
 */
#include "kestrune_core/src/compute/cpu.h"

#include "common/checked.h"
#include "kestrune_core/src/cpu_kernels/row_product.h"
#include "kestrune_core/src/cpu_kernels/vector_exp.h"
#include "kestrune_core/src/rope.h"

namespace kestrune::core {

Result<Tensor, TensorError> product(const Tensor& a, const Tensor& b) {
    // One row whose values fill both shapes exactly: the streaming product. Anything else,
    // empty and mismatched shapes included, goes to matmul_2d, which checks them.
    if (a.shape.size() == 2 && b.shape.size() == 2 && a.shape[0] == 1 && a.shape[1] == b.shape[0] &&
        a.data.size() == a.shape[1] && checked_mul(b.shape[0], b.shape[1]) == b.data.size()) {
        // For example, a [1, 4] with 4 values and b [4, 3] with 12 values take this path and give
        // out [1, 3]; a b.shape product that overflows yields nullopt, which never equals the
        // size, so it falls to matmul_2d.
        const std::size_t k = a.shape[1], n = b.shape[1];
        Tensor out{std::vector<float>(n), {1, n}};
        vector_matrix_product(a.data.data(), b.data.data(), k, n, out.data.data());
        return out;
    }
    return matmul_2d(a, b);
}

Result<Tensor, CallError> CpuBackend::run_matmul(const Tensor& a, const Tensor& b) const {
    auto c = product(a, b);
    if (!c) return err(internal_error("matmul_2d shape mismatch: " + c.error().debug()));
    return std::move(c).value();
}

Status<CallError> CpuBackend::run_softmax(Tensor& x) const {
    softmax_last_dim(x);
    return {};
}

Status<CallError> CpuBackend::run_rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                                       std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                                       std::size_t start_pos) const {
    // Both q and k are rotated over q's row count, so k is expected to carry as many rows as q; a
    // failure on q returns before k is rotated.
    const std::size_t rows = q.shape[0];
    KESTRUNE_TRY(apply_rope(q.data, rows, n_q_heads, head_dim, cos, sin, start_pos));
    return apply_rope(k.data, rows, n_kv_heads, head_dim, cos, sin, start_pos);
}

Result<Tensor, CallError> CpuBackend::run_rmsnorm(const Tensor& x, const Tensor& weight, float eps) const {
    return rms_norm(x, weight, eps);
}

Status<CallError> CpuBackend::run_silu_mul(Tensor& gate, const Tensor& up) const {
    // Equal value counts go straight to silu_times with no shape check; any other counts go to
    // silu_elementwise_mul, whose error is wrapped below.
    if (gate.data.size() == up.data.size()) {
        silu_times(gate.data.data(), up.data.data(), gate.data.size());
        return {};
    }
    if (auto ok = silu_elementwise_mul(gate, up); !ok) {
        return err(internal_error("silu_elementwise_mul shape mismatch: " + ok.error().debug()));
    }
    return {};
}

}  // namespace kestrune::core
