// cuda_device_info: the module function that lists the machine's CUDA devices as JSON.
#pragma once

#include <Python.h>

#include <span>
#include <string>

#include "kestrune_core/src/gpu/cuda_device_list.h"

namespace kestrune::core {

// [{"device_index":0,"name":"...","total_vram_bytes":...,...}] with the keys in declared order;
// a name that is not UTF-8 has each invalid sequence replaced by U+FFFD.
std::string cuda_devices_json(std::span<const cuda::CudaDeviceInfo> devices);

PyMethodDef* cuda_device_info_def();

}  // namespace kestrune::core
