/*
 * Builds the listing of CUDA devices: once the driver initialises and reports a positive count,
 * each ordinal is opened through CudaDevice, and its name, compute capability, memory and driver
 * version are read into a CudaDeviceInfo. A guard records the thread's current context before the
 * loop and sets it back on every way out. A failed query falls back to that field's default. Only
 * a name buffer without a terminator ends the listing with an error.
 */
#include "kestrune_core/src/gpu/cuda_device_list.h"

#include <cstring>

#include "common/utf8.h"
#include "kestrune_core/src/gpu/cuda_device.h"

namespace kestrune::gpu::cuda {

namespace {

// Puts back whatever context the calling thread had current before the listing.
class CurrentContextRestorer {
public:
    explicit CurrentContextRestorer(const EntryPoints& api) : api_(api) {
        // If the query fails, previous_ stays null, and the destructor hands null back to
        // ctx_set_current.
        if (api_.ctx_get_current(&previous_) != kSuccess) previous_ = nullptr;
    }
    ~CurrentContextRestorer() { (void)api_.ctx_set_current(previous_); }
    CurrentContextRestorer(const CurrentContextRestorer&) = delete;
    CurrentContextRestorer& operator=(const CurrentContextRestorer&) = delete;

private:
    const EntryPoints& api_;
    CuContext previous_ = nullptr;
};

std::int32_t attribute_or_zero(const EntryPoints& api, DeviceAttribute attribute, CuDevice device) {
    int value = 0;
    return api.device_get_attribute(&value, attribute, device) == kSuccess ? value : 0;
}

}  // namespace

Result<std::vector<CudaDeviceInfo>, std::string> list_cuda_devices(const std::shared_ptr<const CudaDriver>& driver) {
    const EntryPoints& api = driver->api();
    std::vector<CudaDeviceInfo> devices;
    if (api.init(0) != kSuccess) return devices;
    int count = 0;
    if (api.device_get_count(&count) != kSuccess || count <= 0) return devices;

    // It lives until the function returns, so the error return inside the loop restores the
    // context too.
    CurrentContextRestorer restore(api);
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        auto device = CudaDevice::open(driver, ordinal);
        if (!device) continue;
        const CuDevice handle = (*device)->handle();
        CudaDeviceInfo info;
        // This is the ordinal, not the position in the list: with three devices and ordinal 1
        // failing to open, the indices are 0 and 2.
        info.device_index = static_cast<std::uint64_t>(ordinal);

        char name[kDeviceNameBufferSize] = {};
        if (api.device_get_name(name, kDeviceNameBufferSize, handle) == kSuccess) {
            const void* end = std::memchr(name, '\0', sizeof name);
            if (end == nullptr) {
                // This ends the whole listing, and the devices already gathered are dropped.
                return err("the name of CUDA device " + std::to_string(ordinal) + " holds no NUL in its " +
                           std::to_string(kDeviceNameBufferSize) + " bytes");
            }
            const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - name);
            info.name = utf8_lossy({reinterpret_cast<const std::uint8_t*>(name), length});
        } else {
            info.name = "GPU:" + std::to_string(ordinal);
        }
        info.compute_capability_major = attribute_or_zero(api, DeviceAttribute::ComputeCapabilityMajor, handle);
        info.compute_capability_minor = attribute_or_zero(api, DeviceAttribute::ComputeCapabilityMinor, handle);
        if (auto memory = (*device)->memory_info()) {
            info.total_vram_bytes = memory->total_bytes;
            info.free_vram_bytes = memory->free_bytes;
        }
        int version = 0;
        info.cuda_driver_version = api.driver_get_version(&version) == kSuccess ? version : 0;
        devices.push_back(std::move(info));
    }
    return devices;
}

}  // namespace kestrune::gpu::cuda
