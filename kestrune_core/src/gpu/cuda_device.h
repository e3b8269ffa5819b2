// One CUDA device through its primary context. Every call first makes that context current on
// the calling thread (the driver keeps the current context per thread, and generation threads
// start without one). Work goes to the context's default stream, so it runs in issue order.
// Shared by reference counting: buffers and callers keep the device alive; the last holder
// unloads its modules and releases the primary context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "kestrune_core/src/gpu/cuda_driver.h"
#include "kestrune_core/src/gpu/dim3.h"

namespace kestrune::gpu::cuda {

class DeviceBuffer;

struct MemoryInfo {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
};

class CudaDevice : public std::enable_shared_from_this<CudaDevice> {
public:
    // Takes device `ordinal` of an initialised driver, retains its primary context and makes it
    // current on the calling thread.
    static Result<std::shared_ptr<CudaDevice>, DriverError> open(std::shared_ptr<const CudaDriver> driver, int ordinal);

    CudaDevice(const CudaDevice&) = delete;
    CudaDevice& operator=(const CudaDevice&) = delete;
    ~CudaDevice();

    const CudaDriver& driver() const { return *driver_; }
    CuDevice handle() const { return device_; }
    int ordinal() const { return ordinal_; }

    Status<DriverError> make_current() const;

    // Free and total bytes of the device, as its context sees them.
    Result<MemoryInfo, DriverError> memory_info() const;

    // A buffer of `bytes` bytes, all zero once the stream reaches it.
    Result<DeviceBuffer, DriverError> alloc_zeroed(std::size_t bytes);
    // Allocates, copies `bytes` in and waits for the device: the buffer is complete on return.
    Result<DeviceBuffer, DriverError> upload(std::span<const std::byte> bytes);
    // Copies `destination.size()` bytes from `source` out, waiting for all earlier work.
    Status<DriverError> download(CuDevicePtr source, std::span<std::byte> destination) const;

    // Stream-ordered operations: queued behind earlier work, not waited for.
    Status<DriverError> copy_to_device_async(CuDevicePtr destination, std::span<const std::byte> source) const;
    Status<DriverError> copy_on_device_async(CuDevicePtr destination, CuDevicePtr source, std::size_t bytes) const;
    Status<DriverError> memset_async(CuDevicePtr destination, std::uint8_t value, std::size_t bytes) const;

    // Waits until the device has finished everything issued so far.
    Status<DriverError> synchronize() const;

    // Loads `text` (PTX, NUL-terminated by the call, or a CUBIN image) as module `name` and looks
    // up each of `entries`. Succeeds only when the driver accepts the text and finds every entry;
    // a failed load leaves nothing behind. A name already loaded is refused and keeps its module.
    Status<DriverError> load_module(std::string name, std::string_view text,
                                    std::span<const std::string_view> entries);
    // The handle of entry `function` of module `module`, if that module loaded.
    std::optional<CuFunction> function(std::string_view module, std::string_view function) const;

    // Queues `kernel` on the default stream. `parameters` holds the values of all its parameters
    // as one buffer laid out as the entry declares them (kernel_parameters.h); the driver refuses
    // a buffer whose size is not that of the entry's parameter list.
    Status<DriverError> launch(CuFunction kernel, Dim3 grid, Dim3 block, unsigned int shared_bytes,
                               std::span<const std::byte> parameters) const;

    // A device attribute, as the driver reports it.
    Result<int, DriverError> attribute(DeviceAttribute attribute) const;

private:
    struct LoadedModule {
        CuModule module;
        std::map<std::string, CuFunction, std::less<>> functions;
    };

    CudaDevice(std::shared_ptr<const CudaDriver> driver, int ordinal, CuDevice device, CuContext context)
        : driver_(std::move(driver)), ordinal_(ordinal), device_(device), context_(context) {}

    const EntryPoints& api() const { return driver_->api(); }
    // Device memory as it comes from the driver, owned.
    Result<DeviceBuffer, DriverError> allocate(std::size_t bytes);

    std::shared_ptr<const CudaDriver> driver_;
    int ordinal_;
    CuDevice device_;
    CuContext context_;
    mutable std::shared_mutex modules_lock_;
    std::map<std::string, LoadedModule, std::less<>> modules_;
};

}  // namespace kestrune::gpu::cuda
