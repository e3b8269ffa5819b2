// NVML opened at run time. Entry points are looked up one by one; a missing one does not fail the
// load, its call fails as an NVML error would (kErrorFunctionNotFound).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "gpu_detect/nvml_api.h"

namespace kestrune::gpu::nvml {

inline constexpr const char* kLibraryName = "libnvidia-ml.so.1";

class Library {
public:
    // dlopen with lazy binding; nullopt if the library cannot be opened.
    static std::optional<Library> open(const char* name = kLibraryName);

    Return init() const;
    Return device_count(unsigned int* count) const;
    Return handle_by_index(unsigned int index, Device* device) const;
    Return device_name(Device device, char* name, unsigned int length) const;
    Return memory_info(Device device, MemoryV2* memory) const;
    Return cuda_compute_capability(Device device, int* major, int* minor) const;
    Return driver_version(char* version, unsigned int length) const;
    Return pci_info(Device device, PciInfo* pci) const;
    // Skipped when the library lacks the entry point; the result is not needed by anyone.
    void shutdown() const;

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    struct EntryPoints {
        InitFn init = nullptr;
        DeviceGetCountFn device_count = nullptr;
        DeviceGetHandleByIndexFn handle_by_index = nullptr;
        DeviceGetNameFn device_name = nullptr;
        DeviceGetMemoryInfoFn memory_info = nullptr;
        DeviceGetCudaComputeCapabilityFn cuda_compute_capability = nullptr;
        SystemGetDriverVersionFn driver_version = nullptr;
        DeviceGetPciInfoFn pci_info = nullptr;
        ShutdownFn shutdown = nullptr;
    };

    Library(std::unique_ptr<void, Closer> handle, EntryPoints entry_points)
        : handle_(std::move(handle)), entry_(entry_points) {}

    std::unique_ptr<void, Closer> handle_;
    EntryPoints entry_;
};

}  // namespace kestrune::gpu::nvml
