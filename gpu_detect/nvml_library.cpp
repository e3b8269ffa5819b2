/*
 * Opens the NVML shared library with dlopen and resolves each entry point by its versioned symbol
 * name into an EntryPoints table. Every Library method forwards through that table, and a null
 * pointer returns kErrorFunctionNotFound instead of being called. The handle is owned by a
 * unique_ptr whose Closer runs dlclose, so the resolved pointers are usable only while the Library
 * that holds them is alive.
 */
#include "gpu_detect/nvml_library.h"

#include <dlfcn.h>

namespace kestrune::gpu::nvml {

namespace {

template <class Fn>
Fn lookup(void* handle, const char* name) {
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

template <class Fn, class... Args>
Return call(Fn fn, Args... args) {
    // The null check is what lets open succeed on a library that lacks some symbols; each missing
    // one shows up only when its method is called.
    return fn ? fn(args...) : kErrorFunctionNotFound;
}

}  // namespace

void Library::Closer::operator()(void* handle) const { dlclose(handle); }

std::optional<Library> Library::open(const char* name) {
    // RTLD_LOCAL keeps NVML's symbols out of the global lookup scope of libraries loaded later,
    // and RTLD_LAZY binds functions on first call. A null handle never reaches Closer, because
    // unique_ptr skips its deleter for null.
    std::unique_ptr<void, Closer> handle(dlopen(name, RTLD_LAZY | RTLD_LOCAL));
    if (!handle) return std::nullopt;
    void* h = handle.get();
    EntryPoints entry;
    entry.init = lookup<InitFn>(h, "nvmlInit_v2");
    entry.device_count = lookup<DeviceGetCountFn>(h, "nvmlDeviceGetCount_v2");
    entry.handle_by_index = lookup<DeviceGetHandleByIndexFn>(h, "nvmlDeviceGetHandleByIndex_v2");
    entry.device_name = lookup<DeviceGetNameFn>(h, "nvmlDeviceGetName");
    entry.memory_info = lookup<DeviceGetMemoryInfoFn>(h, "nvmlDeviceGetMemoryInfo_v2");
    entry.cuda_compute_capability = lookup<DeviceGetCudaComputeCapabilityFn>(h, "nvmlDeviceGetCudaComputeCapability");
    entry.driver_version = lookup<SystemGetDriverVersionFn>(h, "nvmlSystemGetDriverVersion");
    entry.pci_info = lookup<DeviceGetPciInfoFn>(h, "nvmlDeviceGetPciInfo_v3");
    entry.shutdown = lookup<ShutdownFn>(h, "nvmlShutdown");
    // The handle moves into the Library, so dlclose runs when the returned optional, or the
    // Library moved out of it, is destroyed.
    return Library(std::move(handle), entry);
}

Return Library::init() const { return call(entry_.init); }
Return Library::device_count(unsigned int* count) const { return call(entry_.device_count, count); }
Return Library::handle_by_index(unsigned int index, Device* device) const {
    return call(entry_.handle_by_index, index, device);
}
Return Library::device_name(Device device, char* name, unsigned int length) const {
    return call(entry_.device_name, device, name, length);
}
Return Library::memory_info(Device device, MemoryV2* memory) const { return call(entry_.memory_info, device, memory); }
Return Library::cuda_compute_capability(Device device, int* major, int* minor) const {
    return call(entry_.cuda_compute_capability, device, major, minor);
}
Return Library::driver_version(char* version, unsigned int length) const {
    return call(entry_.driver_version, version, length);
}
Return Library::pci_info(Device device, PciInfo* pci) const { return call(entry_.pci_info, device, pci); }
void Library::shutdown() const {
    // There is no error path here, because the return value is dropped.
    if (entry_.shutdown) entry_.shutdown();
}

}  // namespace kestrune::gpu::nvml
