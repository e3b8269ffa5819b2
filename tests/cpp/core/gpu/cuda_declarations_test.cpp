// Our declarations of the CUDA driver API (cuda_api.h) against the toolkit's own cuda.h, where the
// toolkit is installed: every entry point's type, the versioned name the header maps each API
// name to, and every code and attribute value. We pass no driver structures, so there is no
// layout to compare. Without the toolkit the test reports a skip; the product never reads cuda.h.
#include <gtest/gtest.h>

#include <type_traits>

#include "kestrune_core/src/gpu/cuda_api.h"
#include "tests/cpp/core/gpu/declaration_check.h"

#if KESTRUNE_HAVE_CUDA_H
#include <cuda.h>

namespace kestrune::test {

template <>
struct Ours<CUresult> {
    using type = kestrune::gpu::cuda::CuResult;
};
template <>
struct Ours<CUdevice_attribute> {
    using type = kestrune::gpu::cuda::DeviceAttribute;
};
template <>
struct Ours<CUcontext> {
    using type = kestrune::gpu::cuda::CuContext;
};
template <>
struct Ours<CUmodule> {
    using type = kestrune::gpu::cuda::CuModule;
};
template <>
struct Ours<CUfunction> {
    using type = kestrune::gpu::cuda::CuFunction;
};
template <>
struct Ours<CUstream> {
    using type = kestrune::gpu::cuda::CuStream;
};

}  // namespace kestrune::test

namespace kestrune::gpu::cuda {
namespace {

using test::ours_t;

// The toolkit's type spelled with our declarations: handles and enumerations become ours,
// pointers, const and function types are rebuilt around them, anything else stays.

// A replaced type must pass through a call exactly as the header's does.
static_assert(sizeof(CUresult) == sizeof(CuResult) && alignof(CUresult) == alignof(CuResult));
static_assert(sizeof(CUdevice_attribute) == sizeof(DeviceAttribute) &&
              alignof(CUdevice_attribute) == alignof(DeviceAttribute));
static_assert(std::is_same_v<CUdevice, CuDevice>);
static_assert(std::is_same_v<CUdeviceptr, CuDevicePtr>);

TEST(CudaDeclarations, EveryEntryPointMatchesCudaH) {
#define KESTRUNE_CHECK_ENTRY(member, name, type, api)                                          \
    static_assert(std::is_same_v<ours_t<decltype(&api)>, type>, "type of " name " differs"); \
    EXPECT_STREQ(KESTRUNE_TEXT(api), name) << "cuda.h maps " #api " to another name";
    KESTRUNE_CUDA_DRIVER_ENTRY_POINTS(KESTRUNE_CHECK_ENTRY)
#undef KESTRUNE_CHECK_ENTRY
}

TEST(CudaDeclarations, CodesAndAttributesMatchCudaH) {
    static_assert(kSuccess == CUDA_SUCCESS);
    static_assert(kErrorInvalidValue == CUDA_ERROR_INVALID_VALUE);
    static_assert(kErrorOutOfMemory == CUDA_ERROR_OUT_OF_MEMORY);
    static_assert(kErrorNotInitialized == CUDA_ERROR_NOT_INITIALIZED);
    static_assert(kErrorStubLibrary == CUDA_ERROR_STUB_LIBRARY);
    static_assert(kErrorNoDevice == CUDA_ERROR_NO_DEVICE);
    static_assert(kErrorInvalidDevice == CUDA_ERROR_INVALID_DEVICE);
    static_assert(kErrorInvalidContext == CUDA_ERROR_INVALID_CONTEXT);
    static_assert(kErrorInvalidPtx == CUDA_ERROR_INVALID_PTX);
    static_assert(kErrorInvalidHandle == CUDA_ERROR_INVALID_HANDLE);
    static_assert(kErrorNotFound == CUDA_ERROR_NOT_FOUND);
    static_assert(kErrorNotSupported == CUDA_ERROR_NOT_SUPPORTED);
    static_assert(static_cast<int>(DeviceAttribute::MaxGridDimY) == CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y);
    static_assert(kLaunchParamEnd == CU_LAUNCH_PARAM_END_AS_INT);
    static_assert(kLaunchParamBufferPointer == CU_LAUNCH_PARAM_BUFFER_POINTER_AS_INT);
    static_assert(kLaunchParamBufferSize == CU_LAUNCH_PARAM_BUFFER_SIZE_AS_INT);
    static_assert(static_cast<int>(DeviceAttribute::ComputeCapabilityMajor) ==
                  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
    static_assert(static_cast<int>(DeviceAttribute::ComputeCapabilityMinor) ==
                  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
    SUCCEED() << "checked at compile time against CUDA " << CUDA_VERSION;
}

}  // namespace
}  // namespace kestrune::gpu::cuda

#else

TEST(CudaDeclarations, NeedTheToolkitsCudaH) { GTEST_SKIP() << "no CUDA toolkit (cuda.h) here: declarations not checked"; }

#endif
