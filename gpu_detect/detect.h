// What detect_gpus reports: NVIDIA GPUs, available CPUs and physical memory.
#pragma once

#include "gpu_detect/hardware_report.h"

namespace kestrune::gpu {

HardwareReport detect_hardware();

}  // namespace kestrune::gpu
