// The kernel runtime's client for a CUDA device: buffers in device memory through the driver
// layer, each kernel identity's CUDA C source compiled by NVRTC for the device's architecture at
// its first launch, loaded as a module of its own and kept for the process. Work is queued on the
// device's default stream; a read waits for it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrune_core/src/gpu/cuda_device.h"
#include "kestrune_core/src/gpu/nvrtc.h"
#include "kestrune_core/src/kernels/runtime.h"

namespace kestrune::kernels {

// One compiled variant: its module, entry and the shared memory it declares.
struct CudaVariant {
    std::string module;
    gpu::cuda::CuFunction function = nullptr;
    std::uint32_t shared_bytes = 0;
};

// What NVRTC compiles the variants of a device for, `device_arch` being its compute capability as
// major * 10 + minor (89 for 8.9). Machine code (CUBIN) for the device's own architecture when
// NVRTC knows it, so the driver loads it as it is: a driver older than NVRTC refuses NVRTC's PTX.
// Otherwise PTX for the newest architecture NVRTC knows that the device runs (a device newer than
// NVRTC), which the driver compiles at load; without such an architecture, or when NVRTC cannot
// list what it knows, PTX for the device's own (NVRTC then says whether it can).
struct CompileTarget {
    std::string architecture;  // "sm_89", "compute_86"
    gpu::nvrtc::Nvrtc::Output output;
    bool operator==(const CompileTarget&) const = default;
};
CompileTarget compile_target(int device_arch, const std::optional<std::vector<int>>& known, bool cubin_output);

class CudaKernelClient final : public KernelClient {
public:
    // A client of its own on `device`; the engine uses cuda_client() instead.
    static Result<std::unique_ptr<CudaKernelClient>, std::string> create(std::shared_ptr<gpu::cuda::CudaDevice> device,
                                                                         std::shared_ptr<const gpu::nvrtc::Nvrtc> nvrtc);

    KernelRuntime runtime() const override { return KernelRuntime::Cuda; }
    Result<std::unique_ptr<KernelBuffer>, std::string> create(std::span<const float> values) override;
    Result<std::unique_ptr<KernelBuffer>, std::string> empty(std::uint64_t bytes) override;
    Status<std::string> execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                std::span<const std::uint32_t> scalars) override;
    Result<std::vector<float>, std::string> read(const KernelBuffer& buffer) override;
    std::size_t compilations() const override;
    std::uint32_t max_workgroups_y() const override { return max_grid_y_; }

    // What NVRTC compiles every variant for on this device.
    const CompileTarget& target() const { return target_; }

private:
    CudaKernelClient(std::shared_ptr<gpu::cuda::CudaDevice> device, std::shared_ptr<const gpu::nvrtc::Nvrtc> nvrtc,
                     CompileTarget target, std::uint32_t max_grid_y)
        : device_(std::move(device)), nvrtc_(std::move(nvrtc)), target_(std::move(target)), max_grid_y_(max_grid_y) {}
    Result<const CudaVariant*, std::string> variant(const KernelTask& task);

    mutable std::mutex lock_;
    std::shared_ptr<gpu::cuda::CudaDevice> device_;
    std::shared_ptr<const gpu::nvrtc::Nvrtc> nvrtc_;
    CompileTarget target_;
    std::uint32_t max_grid_y_;
    CompileCache<CudaVariant> cache_;
};

// The NVRTC options for a variant compiled for `architecture` ("sm_89" or "compute_89").
std::vector<std::string> nvrtc_options(const std::string& architecture);

// The process's one client of CUDA device `ordinal`, made at the first call (driver, device,
// NVRTC) and proven by one small trial compile, load and launch. A failure is remembered: the
// drivers a process sees do not change while it runs.
Result<std::shared_ptr<KernelClient>, std::string> cuda_client(int ordinal = 0);

}  // namespace kestrune::kernels
