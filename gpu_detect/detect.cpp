/*
 * Gathers one hardware snapshot by probing NVIDIA GPUs through NVML, counting usable CPUs and
 * reading /proc/meminfo, then hands them to make_report, which derives the totals and the
 * strategy.
 */
#include "gpu_detect/detect.h"

#include "gpu_detect/cpu_count.h"
#include "gpu_detect/meminfo.h"
#include "gpu_detect/nvml_probe.h"

namespace kestrune::gpu {

HardwareReport detect_hardware() {
    std::vector<GpuDevice> gpus = probe_nvidia_gpus();
    const std::uint64_t cpu_cores = available_cpu_cores();
    const MemoryInfo memory = read_meminfo();
    return make_report(std::move(gpus), cpu_cores, memory.total_mb, memory.available_mb);
}

}  // namespace kestrune::gpu
