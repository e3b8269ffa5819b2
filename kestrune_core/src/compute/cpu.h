// The host implementation of ComputeBackend: the tensor helpers and the host rotation.
#pragma once

#include "kestrune_core/src/compute/backend.h"

namespace kestrune::core {

class CpuBackend final : public ComputeBackend {
public:
    std::string_view name() const override { return "cpu"; }

protected:
    // One-row products (every decode step) take the streaming row product; others matmul_2d.
    Result<Tensor, CallError> run_matmul(const Tensor& a, const Tensor& b) const override;
    Status<CallError> run_softmax(Tensor& x) const override;
    Status<CallError> run_rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                               std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                               std::size_t start_pos) const override;
    Result<Tensor, CallError> run_rmsnorm(const Tensor& x, const Tensor& weight, float eps) const override;
    // The vectorised exponential when the sizes agree; silu_elementwise_mul's error otherwise.
    Status<CallError> run_silu_mul(Tensor& gate, const Tensor& up) const override;
};

// The product of the 32-bit model: the streaming row product for one row, matmul_2d otherwise.
Result<Tensor, TensorError> product(const Tensor& a, const Tensor& b);

}  // namespace kestrune::core
