// The WebGPU compute backend ("wgpu"): the matrix products on the host, the element operations
// as portable kernels on the runtime's Vulkan client (kernel_backend.h).
#pragma once

#include "kestrune_core/src/compute/kernel_backend.h"

namespace kestrune::core {

class WgpuBackend final : public KernelBackend {
public:
    explicit WgpuBackend(std::shared_ptr<kernels::KernelClient> client) : KernelBackend(std::move(client)) {}

    std::string_view name() const override { return "wgpu"; }

protected:
    Result<Tensor, CallError> run_matmul(const Tensor& a, const Tensor& b) const override;
};

}  // namespace kestrune::core
