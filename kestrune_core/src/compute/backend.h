// The compute interface of the 32-bit model: the per-layer operations (norms, projections,
// rotary embedding, SiLU product) run through one implementation chosen when the model is built.
// Every operation may be called from several threads at once; a failure ends the call with a
// CallError (a broken invariant: the internal-failure exception at the Python boundary).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

// The public operations check what every backend refuses alike, with the same texts, then call
// the backend's own run_* operation; a backend checks only what its own kernels need beyond that.
class ComputeBackend {
public:
    virtual ~ComputeBackend() = default;

    // "cpu", "cuda:0" to "cuda:3" or "cuda", "wgpu".
    virtual std::string_view name() const = 0;
    // a [m, k] x b [k, n] -> [m, n], as matmul_2d defines it.
    Result<Tensor, CallError> matmul(const Tensor& a, const Tensor& b) const { return run_matmul(a, b); }
    // Softmax over the last dimension, in place. A last dimension of 0 is refused.
    Status<CallError> softmax(Tensor& x) const;
    // Rotates q (n_q_heads heads) and k (n_kv_heads heads) in place, q's first dimension rows
    // of each, numbered from start_pos. A q without dimensions is refused.
    Status<CallError> rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                           std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                           std::size_t start_pos) const;
    // RMS normalisation over the last dimension, times weight. A last dimension of 0 and an empty
    // weight are refused.
    Result<Tensor, CallError> rmsnorm(const Tensor& x, const Tensor& weight, float eps) const;
    // gate <- silu(gate) * up, value by value.
    Status<CallError> silu_mul(Tensor& gate, const Tensor& up) const { return run_silu_mul(gate, up); }

protected:
    // The operations above, called once the shared checks have passed.
    virtual Result<Tensor, CallError> run_matmul(const Tensor& a, const Tensor& b) const = 0;
    virtual Status<CallError> run_softmax(Tensor& x) const = 0;
    virtual Status<CallError> run_rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                                       std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                                       std::size_t start_pos) const = 0;
    virtual Result<Tensor, CallError> run_rmsnorm(const Tensor& x, const Tensor& weight, float eps) const = 0;
    virtual Status<CallError> run_silu_mul(Tensor& gate, const Tensor& up) const = 0;
};

}  // namespace kestrune::core
