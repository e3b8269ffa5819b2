// On a machine with an NVIDIA GPU and its driver: the driver layer against the real driver.
// Everywhere else every test here skips, saying why (ctest label "gpu").
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kestrune_core/src/gpu/cuda_device.h"
#include "kestrune_core/src/gpu/cuda_device_list.h"
#include "kestrune_core/src/gpu/device_buffer.h"

namespace kestrune::gpu::cuda {
namespace {

// Returns null, which the tests turn into a skip, when the process has no driver, when init with
// flags 0 fails, or when device 0 cannot be opened.
std::shared_ptr<CudaDevice> real_device_or_skip() {
    auto driver = CudaDriver::process();
    if (!driver) return nullptr;
    if ((*driver)->api().init(0) != kSuccess) return nullptr;
    auto device = CudaDevice::open(*driver, 0);
    return device ? *device : nullptr;
}

TEST(RealCudaDevice, BuffersRoundTripThroughTheDevice) {
    auto device = real_device_or_skip();
    if (!device) GTEST_SKIP() << "needs an NVIDIA GPU and its driver";
    std::vector<std::byte> data(1 << 20);
    // Byte i holds i * 7 cut to a byte, so neighbouring bytes differ and a shifted or partial copy
    // shows as a mismatch.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
    auto source = device->upload(data);
    ASSERT_TRUE(source) << source.error().text;
    auto copy = device->alloc_zeroed(data.size());
    ASSERT_TRUE(copy) << copy.error().text;
    // The 1 MiB goes host to source, source to the zeroed buffer on the device, and back to the
    // host; a device copy that moved nothing would read back as zeros.
    ASSERT_TRUE(device->copy_on_device_async(copy->address(), source->address(), data.size()));
    std::vector<std::byte> back(data.size());
    ASSERT_TRUE(device->download(copy->address(), back));
    EXPECT_EQ(back, data);
}

TEST(RealCudaDevice, ListsDeviceZeroWithItsCapability) {
    auto driver = CudaDriver::process();
    // Skips unless device 0 can actually be opened, so the listing is checked only where the real
    // driver already works.
    if (!driver || !real_device_or_skip()) GTEST_SKIP() << "needs an NVIDIA GPU and its driver";
    auto devices = list_cuda_devices(*driver);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_FALSE(devices->empty());
    EXPECT_GT((*devices)[0].compute_capability_major, 0);
    EXPECT_GT((*devices)[0].total_vram_bytes, 0u);
    EXPECT_GT((*devices)[0].cuda_driver_version, 0);
}

}  // namespace
}  // namespace kestrune::gpu::cuda
