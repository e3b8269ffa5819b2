// The CUDA compute backend ("cuda:0"): every operation of the 32-bit model, the matrix products
// included, as portable kernels on the runtime's client of one CUDA device (kernel_backend.h).
#pragma once

#include <cstddef>

#include "kestrune_core/src/compute/kernel_backend.h"

namespace kestrune::core {

class CudaBackend final : public KernelBackend {
public:
    CudaBackend(std::shared_ptr<kernels::KernelClient> client, std::size_t device_index)
        : KernelBackend(std::move(client)), device_index_(device_index) {}

    // "cuda:0" to "cuda:3" for devices 0 to 3, "cuda" beyond.
    std::string_view name() const override;

    std::size_t device_index() const { return device_index_; }

protected:
    // a [m, k] x b [k, n] on the device: workgroups of 16 x 16 threads, one thread per value.
    Result<Tensor, CallError> run_matmul(const Tensor& a, const Tensor& b) const override;

private:
    std::size_t device_index_;
};

}  // namespace kestrune::core
