/*
 * Each operation first makes the device's primary context current on the calling thread, then
 * passes the driver's result through driver_->check. Copies, memsets and launches go to the
 * default stream and return at once; upload, download and synchronize wait on the context. Loaded
 * modules and their function handles live in modules_, which loading locks exclusively and lookups
 * lock shared.
 */
#include "kestrune_core/src/gpu/cuda_device.h"

#include <mutex>
#include <utility>

#include "kestrune_core/src/gpu/device_buffer.h"

namespace kestrune::gpu::cuda {

Result<std::shared_ptr<CudaDevice>, DriverError> CudaDevice::open(std::shared_ptr<const CudaDriver> driver,
                                                                  int ordinal) {
    const EntryPoints& api = driver->api();
    CuDevice device = 0;
    KESTRUNE_TRY(driver->check(api.device_get(&device, ordinal)));
    CuContext context = nullptr;
    // Retained here and released by the destructor, or just below if making it current fails.
    KESTRUNE_TRY(driver->check(api.primary_ctx_retain(&context, device)));
    if (auto ok = driver->check(api.ctx_set_current(context)); !ok) {
        (void)api.primary_ctx_release(device);
        return err(std::move(ok).error());
    }
    // Built with new because the constructor is private; shared_ptr ownership is what lets
    // allocate call shared_from_this.
    return std::shared_ptr<CudaDevice>(new CudaDevice(std::move(driver), ordinal, device, context));
}

CudaDevice::~CudaDevice() {
    // Modules are unloaded only if the context can be made current here; the primary context is
    // released either way.
    if (make_current()) {
        for (auto& [name, loaded] : modules_) (void)api().module_unload(loaded.module);
    }
    (void)api().primary_ctx_release(device_);
}

Status<DriverError> CudaDevice::make_current() const { return driver_->check(api().ctx_set_current(context_)); }

Result<MemoryInfo, DriverError> CudaDevice::memory_info() const {
    KESTRUNE_TRY(make_current());
    MemoryInfo info;
    KESTRUNE_TRY(driver_->check(api().mem_get_info(&info.free_bytes, &info.total_bytes)));
    return info;
}

Result<DeviceBuffer, DriverError> CudaDevice::allocate(std::size_t bytes) {
    KESTRUNE_TRY(make_current());
    CuDevicePtr address = 0;
    KESTRUNE_TRY(driver_->check(api().mem_alloc(&address, bytes)));
    // Each buffer holds a shared pointer to the device, so the device outlives every buffer it
    // hands out.
    return DeviceBuffer(shared_from_this(), address, bytes);
}

Result<DeviceBuffer, DriverError> CudaDevice::alloc_zeroed(std::size_t bytes) {
    KESTRUNE_TRY_ASSIGN(DeviceBuffer buffer, allocate(bytes));
    // Queued, not waited for; if queuing fails the freshly allocated buffer is dropped with the
    // error.
    KESTRUNE_TRY(memset_async(buffer.address(), 0, bytes));
    return buffer;
}

Result<DeviceBuffer, DriverError> CudaDevice::upload(std::span<const std::byte> bytes) {
    KESTRUNE_TRY_ASSIGN(DeviceBuffer buffer, allocate(bytes.size()));
    KESTRUNE_TRY(copy_to_device_async(buffer.address(), bytes));
    // After this wait the caller may free the host bytes as soon as upload returns.
    KESTRUNE_TRY(synchronize());
    return buffer;
}

Status<DriverError> CudaDevice::download(CuDevicePtr source, std::span<std::byte> destination) const {
    KESTRUNE_TRY(make_current());
    // On the default stream this copy runs after all earlier work; the following synchronize makes
    // `destination` complete on return.
    KESTRUNE_TRY(driver_->check(api().memcpy_dtoh_async(destination.data(), source, destination.size(), nullptr)));
    return synchronize();
}

Status<DriverError> CudaDevice::copy_to_device_async(CuDevicePtr destination, std::span<const std::byte> source) const {
    KESTRUNE_TRY(make_current());
    return driver_->check(api().memcpy_htod_async(destination, source.data(), source.size(), nullptr));
}

Status<DriverError> CudaDevice::copy_on_device_async(CuDevicePtr destination, CuDevicePtr source,
                                                     std::size_t bytes) const {
    KESTRUNE_TRY(make_current());
    return driver_->check(api().memcpy_dtod_async(destination, source, bytes, nullptr));
}

Status<DriverError> CudaDevice::memset_async(CuDevicePtr destination, std::uint8_t value, std::size_t bytes) const {
    KESTRUNE_TRY(make_current());
    return driver_->check(api().memset_d8_async(destination, value, bytes, nullptr));
}

Status<DriverError> CudaDevice::synchronize() const {
    KESTRUNE_TRY(make_current());
    return driver_->check(api().ctx_synchronize());
}

Status<DriverError> CudaDevice::load_module(std::string name, std::string_view text,
                                            std::span<const std::string_view> entries) {
    KESTRUNE_TRY(make_current());
    std::unique_lock guard(modules_lock_);
    // Checked before loading, so a duplicate name loads nothing and the existing module stays.
    if (modules_.contains(name)) return err(DriverError{kErrorInvalidValue, "module " + name + " is already loaded"});
    const std::string image(text);  // the driver reads PTX up to its NUL, a CUBIN by its ELF header
    LoadedModule loaded{nullptr, {}};
    KESTRUNE_TRY(driver_->check(api().module_load_data(&loaded.module, image.c_str())));
    for (const std::string_view entry : entries) {
        const std::string entry_name(entry);
        CuFunction function = nullptr;
        // A missing entry unloads the new module, so a partial load is never recorded.
        if (auto ok = driver_->check(api().module_get_function(&function, loaded.module, entry_name.c_str())); !ok) {
            (void)api().module_unload(loaded.module);
            return ok;
        }
        loaded.functions.emplace(entry_name, function);
    }
    modules_.emplace(std::move(name), std::move(loaded));
    return {};
}

std::optional<CuFunction> CudaDevice::function(std::string_view module, std::string_view function) const {
    // Pure lookup with no driver call, so no current context is needed; std::less<> lets
    // string_view keys search without building a string.
    std::shared_lock guard(modules_lock_);
    const auto found = modules_.find(module);
    if (found == modules_.end()) return std::nullopt;
    const auto entry = found->second.functions.find(function);
    if (entry == found->second.functions.end()) return std::nullopt;
    return entry->second;
}

Status<DriverError> CudaDevice::launch(CuFunction kernel, Dim3 grid, Dim3 block, unsigned int shared_bytes,
                                       std::span<const std::byte> parameters) const {
    KESTRUNE_TRY(make_current());
    // A local copy because the driver is given a pointer to the size; it lives until the launch
    // call returns.
    std::size_t size = parameters.size();
    // The driver only reads the buffer and its size; its declaration is not const.
    void* extra[] = {reinterpret_cast<void*>(kLaunchParamBufferPointer), const_cast<std::byte*>(parameters.data()),
                     reinterpret_cast<void*>(kLaunchParamBufferSize), &size,
                     reinterpret_cast<void*>(kLaunchParamEnd)};
    // An empty buffer passes no extra array at all; the null stream argument is the default
    // stream.
    return driver_->check(api().launch_kernel(kernel, grid.x, grid.y, grid.z, block.x, block.y, block.z, shared_bytes,
                                              nullptr, nullptr, parameters.empty() ? nullptr : extra));
}

Result<int, DriverError> CudaDevice::attribute(DeviceAttribute attribute) const {
    // Queries by device handle, without making the context current first.
    int value = 0;
    KESTRUNE_TRY(driver_->check(api().device_get_attribute(&value, attribute, device_)));
    return value;
}

}  // namespace kestrune::gpu::cuda
