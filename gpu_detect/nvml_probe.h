// The NVIDIA GPUs that NVML lists, in its index order. Never fails: a library that cannot be
// opened, initialised or counted gives no GPU; a failing device query gives that field's
// fallback; a device without a handle is left out.
#pragma once

#include <vector>

#include "gpu_detect/hardware_report.h"
#include "gpu_detect/nvml_library.h"

namespace kestrune::gpu {

// Loads, initialises, shuts down and unloads the library afresh on every call.
std::vector<GpuDevice> probe_nvidia_gpus(const char* library_name = nvml::kLibraryName);

}  // namespace kestrune::gpu
