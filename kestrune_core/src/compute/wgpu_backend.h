// The WebGPU compute backend ("wgpu"): the matrix products on the host, the element operations
// (softmax, rotary embedding, RMS norm, SiLU product) as portable kernels on the runtime's Vulkan
// client. Every operation is a synchronous round trip: inputs uploaded into fresh buffers, one
// launch per tensor, the whole output read back; no tensor stays on the device.
#pragma once

#include <memory>

#include "kestrune_core/src/compute/backend.h"
#include "kestrune_core/src/kernels/runtime.h"

namespace kestrune::core {

class WgpuBackend final : public ComputeBackend {
public:
    explicit WgpuBackend(std::shared_ptr<kernels::KernelClient> client) : client_(std::move(client)) {}

    std::string_view name() const override { return "wgpu"; }
    Result<Tensor, CallError> matmul(const Tensor& a, const Tensor& b) const override;
    Status<CallError> softmax(Tensor& x) const override;
    // q, then k, each by its own launch; the output starts as a copy of the input, so a head's
    // last element of an odd head_dim keeps its value as on the host. head_dim < 2 changes nothing.
    Status<CallError> rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                           std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                           std::size_t start_pos) const override;
    // eps is not used: the kernel adds its own 1e-6.
    Result<Tensor, CallError> rmsnorm(const Tensor& x, const Tensor& weight, float eps) const override;
    Status<CallError> silu_mul(Tensor& gate, const Tensor& up) const override;

private:
    std::shared_ptr<kernels::KernelClient> client_;
};

}  // namespace kestrune::core
