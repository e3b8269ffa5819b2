#include "kestrune_core/src/compute/probe.h"

#include "common/failure_report.h"
#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/compute/cuda.h"
#include "kestrune_core/src/compute/wgpu_backend.h"
#include "kestrune_core/src/kernels/cuda_client.h"
#include "kestrune_core/src/kernels/vulkan_client.h"

namespace kestrune::core {

namespace {

// Each returns nullptr when its device cannot be had, after one line on standard error saying why.
std::unique_ptr<ComputeBackend> open_cuda_backend() {
    auto client = kernels::cuda_client(0);
    if (!client) {
        report_failure("CUDA backend probe", client.error());
        return nullptr;
    }
    return std::make_unique<CudaBackend>(std::move(client).value(), 0);
}

std::unique_ptr<ComputeBackend> open_wgpu_backend() {
    auto client = kernels::wgpu_client();
    if (!client) {
        report_failure("WebGPU backend probe", client.error());
        return nullptr;
    }
    return std::make_unique<WgpuBackend>(std::move(client).value());
}

// A probe that throws is a failed probe too: reported, then the next backend is tried.
std::unique_ptr<ComputeBackend> guarded(const char* context, std::unique_ptr<ComputeBackend> (*probe)()) noexcept {
    try {
        return probe();
    } catch (...) {
        report_current_exception(context);
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<ComputeBackend> choose_compute_backend() {
    if (auto cuda = guarded("CUDA backend probe", open_cuda_backend)) return cuda;
    if (auto wgpu = guarded("WebGPU backend probe", open_wgpu_backend)) return wgpu;
    return std::make_unique<CpuBackend>();
}

}  // namespace kestrune::core
