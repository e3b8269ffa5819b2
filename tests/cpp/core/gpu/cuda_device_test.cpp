// A device through its primary context, on the fake driver: buffers, copies and the current
// context per thread; and what the fake itself catches (poisoned memory, guard pages, copies
// outside an allocation, calls on a thread without a context, injected failures).
#include "kestrune_core/src/gpu/cuda_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "kestrune_core/src/gpu/device_buffer.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"

namespace kestrune::gpu::cuda {
namespace {

using test::open_fake_device;
using test::open_fake_driver;

std::vector<std::byte> bytes_of(std::initializer_list<unsigned char> values) {
    std::vector<std::byte> out;
    for (const unsigned char v : values) out.push_back(std::byte{v});
    return out;
}

// A failed download is recorded but the zero-filled vector is still returned, so the calling test
// goes on.
std::vector<std::byte> download_all(const CudaDevice& device, const DeviceBuffer& buffer) {
    std::vector<std::byte> out(buffer.bytes());
    auto ok = device.download(buffer.address(), out);
    EXPECT_TRUE(ok) << ok.error().text;
    return out;
}

TEST(CudaDevice, ZeroFilledBuffersUploadsAndDownloads) {
    auto device = open_fake_device();
    auto zeros = device->alloc_zeroed(1000);
    ASSERT_TRUE(zeros) << zeros.error().text;
    EXPECT_EQ(zeros->bytes(), 1000u);
    // Fresh fake memory is filled with 0xff (see the last test), so all zeros shows alloc_zeroed
    // really cleared it.
    EXPECT_EQ(download_all(*device, *zeros), std::vector<std::byte>(1000));

    const auto data = bytes_of({1, 2, 3, 4, 5, 6, 7, 8});
    auto uploaded = device->upload(data);
    ASSERT_TRUE(uploaded) << uploaded.error().text;
    EXPECT_EQ(download_all(*device, *uploaded), data);
}

TEST(CudaDevice, StreamOrderedCopiesAndSetsStayInsideTheirBuffers) {
    auto device = open_fake_device();
    auto target = device->alloc_zeroed(8);
    auto source = device->upload(bytes_of({9, 8, 7}));
    ASSERT_TRUE(target && source);
    // Into the last three bytes: allowed; one byte further is refused and copies nothing.
    ASSERT_TRUE(device->copy_on_device_async(target->address() + 5, source->address(), 3));
    auto beyond = device->copy_on_device_async(target->address() + 6, source->address(), 3);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text, "CUDA_ERROR_INVALID_VALUE: invalid argument");
    // Four bytes from the three-byte source are refused, so the source is bounded as well as the
    // target.
    EXPECT_FALSE(device->copy_on_device_async(target->address(), source->address(), 4));
    ASSERT_TRUE(device->memset_async(target->address(), 0x11, 2));
    // 1 + 8 = 9 exceeds the 8-byte target.
    EXPECT_FALSE(device->memset_async(target->address() + 1, 0x11, 8));
    ASSERT_TRUE(device->synchronize());
    // The result shows that the refused calls wrote nothing.
    EXPECT_EQ(download_all(*device, *target), bytes_of({0x11, 0x11, 0, 0, 0, 9, 8, 7}));

    std::array<std::byte, 9> too_long{};
    // A nine-byte read from the eight-byte buffer is refused, as is a five-byte write at offset 4.
    EXPECT_FALSE(device->download(target->address(), too_long));
    EXPECT_FALSE(device->copy_to_device_async(target->address() + 4, bytes_of({1, 2, 3, 4, 5})));
}

TEST(CudaDevice, DroppingABufferFreesItsMemory) {
    // The spec string sets the fake device's name and its total and free memory.
    auto device = open_fake_device("gpu=name:A,total:1000000,free:600000");
    auto before = device->memory_info();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->total_bytes, 1000000u);
    EXPECT_EQ(before->free_bytes, 600000u);
    {
        auto buffer = device->alloc_zeroed(250000);
        ASSERT_TRUE(buffer);
        // 600000 − 250000 = 350000.
        EXPECT_EQ(device->memory_info()->free_bytes, 350000u);
        DeviceBuffer moved = std::move(*buffer);  // the moved-from buffer frees nothing
        EXPECT_EQ(device->memory_info()->free_bytes, 350000u);
        // One byte more than is free.
        auto too_big = device->alloc_zeroed(350001);
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().text, "CUDA_ERROR_OUT_OF_MEMORY: out of memory");
    }
    // Leaving the scope destroys moved, returning the 250000 bytes.
    EXPECT_EQ(device->memory_info()->free_bytes, 600000u);
}

TEST(CudaDevice, EveryCallMakesTheContextCurrentOnItsThread) {
    auto device = open_fake_device();
    const EntryPoints& api = device->driver().api();
    std::thread worker([&] {
        // A fresh thread has no current context: the driver refuses raw calls there ...
        CuDevicePtr address = 0;
        // Raw entry points called without a current context fail with kErrorInvalidContext.
        EXPECT_EQ(api.mem_alloc(&address, 16), kErrorInvalidContext);
        EXPECT_EQ(api.ctx_synchronize(), kErrorInvalidContext);
        // ... while the device's own calls set it first.
        auto buffer = device->upload(bytes_of({4, 5}));
        ASSERT_TRUE(buffer) << buffer.error().text;
        EXPECT_EQ(download_all(*device, *buffer), bytes_of({4, 5}));
    });
    worker.join();
}

TEST(CudaDevice, FailedCallsCarryTheDriversText) {
    // The second allocation fails; so does the set that zero-fills a buffer.
    auto device = open_fake_device("gpu=name:A;fail=cuMemAlloc_v2:2@2;fail=cuMemsetD8Async:700@2");
    EXPECT_TRUE(device->alloc_zeroed(4));
    auto second = device->alloc_zeroed(4);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, kErrorOutOfMemory);
    EXPECT_EQ(second.error().text, "CUDA_ERROR_OUT_OF_MEMORY: out of memory");
    auto unset = device->alloc_zeroed(4);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().text, "CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered");
    // The failed zero-fill left no allocation behind: free memory is back to the fake's full 8
    // GiB.
    EXPECT_EQ(device->memory_info()->free_bytes, 8ull << 30) << "only the first buffer, already dropped, was kept";
}

TEST(CudaDevice, OpeningFailsForADeviceThatCannotBeTakenOrRetained) {
    // A fails to be taken, B fails to be retained, and C opens; ordinal 3 does not exist.
    auto driver = open_fake_driver("gpu=name:A,fail:get;gpu=name:B,fail:retain;gpu=name:C");
    auto missing = CudaDevice::open(driver, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "CUDA_ERROR_INVALID_DEVICE: invalid device ordinal");
    EXPECT_FALSE(CudaDevice::open(driver, 1));
    EXPECT_FALSE(CudaDevice::open(driver, 3));
    auto third = CudaDevice::open(driver, 2);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->ordinal(), 2);
}

TEST(FakeCudaDriver, FreshMemoryIsPoisonedAndGuarded) {
    auto device = open_fake_device();
    const EntryPoints& api = device->driver().api();
    // Raw calls need the context made current first, as the worker thread above shows.
    ASSERT_TRUE(device->make_current());
    CuDevicePtr address = 0;
    ASSERT_EQ(api.mem_alloc(&address, 4096), kSuccess);
    // Allocations are 256-byte aligned.
    EXPECT_EQ(address % 256, 0u);
    std::vector<unsigned char> fresh(4096);
    std::memcpy(fresh.data(), reinterpret_cast<const void*>(address), fresh.size());
    // Untouched memory reads as 0xff, never as zeros.
    EXPECT_EQ(fresh, std::vector<unsigned char>(4096, 0xff));
    // The byte behind the last one faults, and so does the byte before the first page.
    EXPECT_DEATH(*reinterpret_cast<volatile unsigned char*>(address + 4096) = 1, "");
    EXPECT_DEATH(*reinterpret_cast<volatile unsigned char*>(address - 1) = 1, "");
    EXPECT_EQ(api.mem_free(address), kSuccess);
    EXPECT_EQ(api.mem_free(address), kErrorInvalidValue) << "a second free is refused";
}

}  // namespace
}  // namespace kestrune::gpu::cuda
