/*
 * Enumerates NVIDIA GPUs through an NVML Library. It opens and initialises the library, counts the
 * devices, and for each index gets a handle and queries name, memory, compute capability, driver
 * version and PCI bus id, then shuts down. Each helper turns a failed or non-UTF-8 answer into a
 * fallback (a generated name, zero memory or nullopt), so one bad query never drops a device.
 */
#include "gpu_detect/nvml_probe.h"

#include <array>
#include <optional>
#include <string>

#include "gpu_detect/text_fields.h"

namespace kestrune::gpu {

namespace {

using nvml::kSuccess;

std::string device_name(const nvml::Library& lib, nvml::Device device, unsigned int index) {
    std::array<char, nvml::kDeviceNameBufferSize> buffer{};
    if (lib.device_name(device, buffer.data(), nvml::kDeviceNameBufferSize) == kSuccess) {
        if (auto name = text_before_nul(buffer.data(), buffer.size())) return *name;
    }
    // Example: index 2 gives "NVIDIA GPU 2". This is used both when the call fails and when the
    // name is not UTF-8.
    return "NVIDIA GPU " + std::to_string(index);
}

void fill_memory(const nvml::Library& lib, nvml::Device device, GpuDevice& gpu) {
    nvml::MemoryV2 memory{};
    // The version field tells NVML which layout of the struct it was handed.
    memory.version = nvml::kMemoryV2Version;
    if (lib.memory_info(device, &memory) != kSuccess) return;  // both stay 0
    // Converts bytes to MiB, truncating: 8589934592 bytes give 8192.
    gpu.vram_total_mb = memory.total >> 20;
    gpu.vram_free_mb = memory.free >> 20;
}

std::optional<std::string> compute_capability(const nvml::Library& lib, nvml::Device device) {
    int major = 0;
    int minor = 0;
    if (lib.cuda_compute_capability(device, &major, &minor) != kSuccess) return std::nullopt;
    // Example: major 8 and minor 6 give "8.6".
    return std::to_string(major) + "." + std::to_string(minor);
}

std::optional<std::string> driver_version(const nvml::Library& lib) {
    std::array<char, nvml::kDriverVersionBufferSize> buffer{};
    if (lib.driver_version(buffer.data(), nvml::kDriverVersionBufferSize) != kSuccess) return std::nullopt;
    return text_before_nul(buffer.data(), buffer.size());
}

std::optional<std::string> pci_bus_id(const nvml::Library& lib, nvml::Device device) {
    nvml::PciInfo pci{};
    if (lib.pci_info(device, &pci) != kSuccess) return std::nullopt;
    // Takes the bus_id field, not bus_id_legacy.
    return text_before_nul(pci.bus_id, sizeof pci.bus_id);
}

}  // namespace

std::vector<GpuDevice> probe_nvidia_gpus(const char* library_name) {
    std::vector<GpuDevice> gpus;
    const std::optional<nvml::Library> lib = nvml::Library::open(library_name);
    if (!lib) return gpus;
    if (lib->init() != kSuccess) return gpus;  // not initialised, so no shutdown

    unsigned int count = 0;
    // A failed count skips the loop but still reaches shutdown below.
    if (lib->device_count(&count) == kSuccess) {
        for (unsigned int index = 0; index < count; ++index) {
            nvml::Device device = nullptr;
            if (lib->handle_by_index(index, &device) != kSuccess) continue;  // left out, no gap
            GpuDevice gpu;
            gpu.name = device_name(*lib, device, index);
            gpu.vendor = GpuVendor::Nvidia;
            fill_memory(*lib, device, gpu);
            gpu.compute_capability = compute_capability(*lib, device);
            gpu.driver_version = driver_version(*lib);  // asked per device, the same for all
            gpu.pci_bus_id = pci_bus_id(*lib, device);
            gpus.push_back(std::move(gpu));
        }
    }
    // Balances the successful init on both the counted and uncounted paths.
    lib->shutdown();
    return gpus;
}

}  // namespace kestrune::gpu
