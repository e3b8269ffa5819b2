// The machine's CUDA devices as the driver sees them, for the device listing. Opens each device
// once (retaining its primary context, shared with any other user in the process) and restores
// the calling thread's current context afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gpu/cuda_driver.h"

namespace kestrune::gpu::cuda {

struct CudaDeviceInfo {
    std::uint64_t device_index = 0;
    // The driver's bytes up to the first NUL, each invalid UTF-8 sequence replaced by U+FFFD;
    // "GPU:{index}" when the driver could not give a name.
    std::string name;
    std::uint64_t total_vram_bytes = 0;  // 0 when the memory query fails
    std::uint64_t free_vram_bytes = 0;
    std::int32_t compute_capability_major = 0;  // 0 when the attribute query fails
    std::int32_t compute_capability_minor = 0;
    std::int32_t cuda_driver_version = 0;  // 0 when the version query fails
};

// Every device that opens, in ordinal order. A driver that fails to initialise or to count gives
// an empty list; a device that cannot be opened is left out; a failed field query gives that
// field's fallback. Errors are the faults that end the whole listing: a name of 128 bytes without
// a NUL.
Result<std::vector<CudaDeviceInfo>, std::string> list_cuda_devices(const std::shared_ptr<const CudaDriver>& driver);

}  // namespace kestrune::gpu::cuda
