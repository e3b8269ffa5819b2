/*
 * Maps the vendor and strategy enums to the names written into JSON and picks a strategy from the
 * GPU count alone. It builds a HardwareReport by first summing total and free VRAM over the GPU
 * list, then moving the list into the report.
 */
#include "gpu_detect/hardware_report.h"

#include <utility>

namespace kestrune::gpu {

std::string_view vendor_name(GpuVendor vendor) {
    switch (vendor) {
        case GpuVendor::Nvidia: return "Nvidia";
        case GpuVendor::Amd: return "Amd";
        case GpuVendor::Intel: return "Intel";
        case GpuVendor::Apple: return "Apple";
    }
    // Reached only for a value outside the four enumerators, such as a cast integer; it falls back
    // to the first name.
    return "Nvidia";
}

std::string_view strategy_name(InferenceStrategy strategy) {
    switch (strategy) {
        case InferenceStrategy::CpuOnly: return "CpuOnly";
        case InferenceStrategy::SingleGpu: return "SingleGpu";
        case InferenceStrategy::TensorParallel: return "TensorParallel";
        case InferenceStrategy::PhaseSplit: return "PhaseSplit";
    }
    // Same fallback for an out-of-range strategy value.
    return "CpuOnly";
}

// Example: 0 GPUs give CpuOnly, 1 gives SingleGpu, 2 to 4 give TensorParallel, and 5 or more give
// PhaseSplit.
InferenceStrategy strategy_for_gpu_count(std::size_t count) {
    if (count == 0) return InferenceStrategy::CpuOnly;
    if (count == 1) return InferenceStrategy::SingleGpu;
    if (count <= 4) return InferenceStrategy::TensorParallel;
    return InferenceStrategy::PhaseSplit;
}

HardwareReport make_report(std::vector<GpuDevice> gpus, std::uint64_t cpu_cores, std::uint64_t ram_total_mb,
                           std::uint64_t ram_free_mb) {
    HardwareReport report;
    for (const GpuDevice& gpu : gpus) {
        report.total_vram_mb += gpu.vram_total_mb;  // unsigned: wraps on overflow
        report.total_free_vram_mb += gpu.vram_free_mb;
    }
    // The size is read before the move on the next line, which leaves gpus in an unspecified
    // state.
    report.recommended_strategy = strategy_for_gpu_count(gpus.size());
    report.gpus = std::move(gpus);
    report.cpu_cores = cpu_cores;
    report.ram_total_mb = ram_total_mb;
    report.ram_free_mb = ram_free_mb;
    return report;
}

}  // namespace kestrune::gpu
