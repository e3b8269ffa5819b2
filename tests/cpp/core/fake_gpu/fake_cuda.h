// Opening the fake libcuda.so.1 (fake_cuda/) from a C++ test: the configuration goes into the
// fake's variable and takes effect at the next cuInit, which the helper makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kestrune_core/src/gpu/cuda_device.h"
#include "kestrune_core/src/gpu/cuda_driver.h"

namespace kestrune::test {

inline std::string fake_cuda_path(const std::string& variant = "default") {
    return std::string(KESTRUNE_FAKE_CUDA_DIR) + "/" + variant + "/libcuda.so.1";
}

// The fake, configured by `config` and initialised.
inline std::shared_ptr<const gpu::cuda::CudaDriver> open_fake_driver(const std::string& config) {
    setenv("KESTRUNE_FAKE_CUDA", config.c_str(), 1);
    auto driver = gpu::cuda::CudaDriver::open(fake_cuda_path().c_str());
    if (!driver) ADD_FAILURE() << driver.error();
    EXPECT_EQ((*driver)->api().init(0), gpu::cuda::kSuccess);
    return *driver;
}

// New settings for a fake already in use, failure injections counted from here; allocations and
// contexts stay as they are.
inline void reconfigure_fake(const gpu::cuda::CudaDriver& driver, const std::string& config) {
    setenv("KESTRUNE_FAKE_CUDA", config.c_str(), 1);
    EXPECT_EQ(driver.api().init(0), gpu::cuda::kSuccess);
}

// Device 0 of the fake configured by `config` (one default device unless it names others).
inline std::shared_ptr<gpu::cuda::CudaDevice> open_fake_device(const std::string& config = "gpu=name:Fake") {
    auto device = gpu::cuda::CudaDevice::open(open_fake_driver(config), 0);
    if (!device) ADD_FAILURE() << device.error().text;
    return *device;
}

}  // namespace kestrune::test
