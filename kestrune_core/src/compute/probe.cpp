#include "kestrune_core/src/compute/probe.h"

#include "kestrune_core/src/compute/cpu.h"

namespace kestrune::core {

namespace {

// The GPU backends plug in here. Each returns nullptr when its device cannot be had; until
// they are built, no GPU backend is ever found.
std::unique_ptr<ComputeBackend> open_cuda_backend() { return nullptr; }
std::unique_ptr<ComputeBackend> open_wgpu_backend() { return nullptr; }

}  // namespace

std::unique_ptr<ComputeBackend> choose_compute_backend() {
    if (auto cuda = open_cuda_backend()) return cuda;
    if (auto wgpu = open_wgpu_backend()) return wgpu;
    return std::make_unique<CpuBackend>();
}

}  // namespace kestrune::core
