#include "kestrune_core/src/gpu/device_buffer.h"

#include <utility>

#include "kestrune_core/src/gpu/cuda_device.h"

namespace kestrune::gpu::cuda {

DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : device_(std::move(other.device_)), address_(std::exchange(other.address_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
        release();
        device_ = std::move(other.device_);
        address_ = std::exchange(other.address_, 0);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DeviceBuffer::~DeviceBuffer() { release(); }

void DeviceBuffer::release() noexcept {
    if (device_ && address_ != 0) {
        // A failure here has no one to report to; the context is being torn down at worst.
        if (device_->make_current()) (void)device_->driver().api().mem_free(address_);
    }
    device_.reset();
    address_ = 0;
    bytes_ = 0;
}

}  // namespace kestrune::gpu::cuda
