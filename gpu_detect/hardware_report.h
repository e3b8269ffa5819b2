// The records that detect_gpus reports, in the order their JSON members are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::gpu {

enum class GpuVendor { Nvidia, Amd, Intel, Apple };

// Chosen from the number of GPUs alone.
enum class InferenceStrategy { CpuOnly, SingleGpu, TensorParallel, PhaseSplit };

struct GpuDevice {
    std::string name;
    GpuVendor vendor = GpuVendor::Nvidia;
    std::uint64_t vram_total_mb = 0;  // MiB, bytes >> 20
    std::uint64_t vram_free_mb = 0;   // MiB, bytes >> 20
    std::optional<std::string> compute_capability;
    std::optional<std::string> driver_version;
    std::optional<std::string> pci_bus_id;

    friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
};

struct HardwareReport {
    std::vector<GpuDevice> gpus;
    std::uint64_t total_vram_mb = 0;
    std::uint64_t total_free_vram_mb = 0;
    InferenceStrategy recommended_strategy = InferenceStrategy::CpuOnly;
    std::uint64_t cpu_cores = 0;
    std::uint64_t ram_total_mb = 0;
    std::uint64_t ram_free_mb = 0;
};

std::string_view vendor_name(GpuVendor vendor);
std::string_view strategy_name(InferenceStrategy strategy);
InferenceStrategy strategy_for_gpu_count(std::size_t count);

// Fills the totals (unsigned sums that wrap) and the strategy from the GPU list.
HardwareReport make_report(std::vector<GpuDevice> gpus, std::uint64_t cpu_cores, std::uint64_t ram_total_mb,
                           std::uint64_t ram_free_mb);

}  // namespace kestrune::gpu
