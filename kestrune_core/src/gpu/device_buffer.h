// Device memory owned by RAII: dropping the buffer frees it on its device. The free is ordered
// after the work already issued, because the driver waits for that work before it frees.
#pragma once

#include <cstddef>
#include <memory>

#include "kestrune_core/src/gpu/cuda_api.h"

namespace kestrune::gpu::cuda {

class CudaDevice;

class DeviceBuffer {
public:
    DeviceBuffer(std::shared_ptr<CudaDevice> device, CuDevicePtr address, std::size_t bytes)
        : device_(std::move(device)), address_(address), bytes_(bytes) {}
    DeviceBuffer(DeviceBuffer&& other) noexcept;
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer();

    CuDevicePtr address() const { return address_; }
    std::size_t bytes() const { return bytes_; }
    CudaDevice& device() const { return *device_; }

private:
    void release() noexcept;

    std::shared_ptr<CudaDevice> device_;
    CuDevicePtr address_;
    std::size_t bytes_;
};

}  // namespace kestrune::gpu::cuda
