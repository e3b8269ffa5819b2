// Our own declarations of the CUDA driver entry points, codes and attributes that the engine
// uses. The driver is opened at run time (cuda_driver.h), so the build needs no CUDA toolkit;
// where the toolkit is installed, a test checks every line here against its cuda.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::gpu::cuda {

using CuResult = int;               // CUresult
using CuDevice = int;               // CUdevice: an ordinal once resolved
using CuDevicePtr = unsigned long long;  // CUdeviceptr: a device address

struct CuContextOpaque;
using CuContext = CuContextOpaque*;  // CUcontext
struct CuModuleOpaque;
using CuModule = CuModuleOpaque*;  // CUmodule
struct CuFunctionOpaque;
using CuFunction = CuFunctionOpaque*;  // CUfunction
struct CuStreamOpaque;
using CuStream = CuStreamOpaque*;  // CUstream; null is the context's default stream

// CUdevice_attribute, only the members we query.
enum class DeviceAttribute : int {
    MaxGridDimY = 6,
    ComputeCapabilityMajor = 75,
    ComputeCapabilityMinor = 76,
};

// CUresult values the engine or its tests name.
inline constexpr CuResult kSuccess = 0;
inline constexpr CuResult kErrorInvalidValue = 1;
inline constexpr CuResult kErrorOutOfMemory = 2;
inline constexpr CuResult kErrorNotInitialized = 3;
inline constexpr CuResult kErrorStubLibrary = 34;
inline constexpr CuResult kErrorNoDevice = 100;
inline constexpr CuResult kErrorInvalidDevice = 101;
inline constexpr CuResult kErrorInvalidContext = 201;
inline constexpr CuResult kErrorInvalidPtx = 218;
inline constexpr CuResult kErrorInvalidHandle = 400;
inline constexpr CuResult kErrorNotFound = 500;
inline constexpr CuResult kErrorNotSupported = 801;

// Markers of cuLaunchKernel's `extra` array (CU_LAUNCH_PARAM_*_AS_INT, passed as pointers): the
// kernel's parameters as one buffer laid out as the entry declares them, then a pointer to its
// size in bytes, which the driver compares with the entry's parameter list.
inline constexpr std::uintptr_t kLaunchParamEnd = 0x00;
inline constexpr std::uintptr_t kLaunchParamBufferPointer = 0x01;
inline constexpr std::uintptr_t kLaunchParamBufferSize = 0x02;

// The name buffer that the device listing hands to cuDeviceGetName.
inline constexpr int kDeviceNameBufferSize = 128;

extern "C" {
using InitFn = CuResult (*)(unsigned int flags);
using DriverGetVersionFn = CuResult (*)(int* version);
using DeviceGetCountFn = CuResult (*)(int* count);
using DeviceGetFn = CuResult (*)(CuDevice* device, int ordinal);
using DeviceGetNameFn = CuResult (*)(char* name, int length, CuDevice device);
using DeviceGetAttributeFn = CuResult (*)(int* value, DeviceAttribute attribute, CuDevice device);
using DevicePrimaryCtxRetainFn = CuResult (*)(CuContext* context, CuDevice device);
using DevicePrimaryCtxReleaseFn = CuResult (*)(CuDevice device);
using CtxSetCurrentFn = CuResult (*)(CuContext context);
using CtxGetCurrentFn = CuResult (*)(CuContext* context);
using CtxSynchronizeFn = CuResult (*)();
using MemGetInfoFn = CuResult (*)(std::size_t* free_bytes, std::size_t* total_bytes);
using MemAllocFn = CuResult (*)(CuDevicePtr* address, std::size_t bytes);
using MemFreeFn = CuResult (*)(CuDevicePtr address);
using MemcpyHtoDAsyncFn = CuResult (*)(CuDevicePtr destination, const void* source, std::size_t bytes, CuStream stream);
using MemcpyDtoHAsyncFn = CuResult (*)(void* destination, CuDevicePtr source, std::size_t bytes, CuStream stream);
using MemcpyDtoDAsyncFn = CuResult (*)(CuDevicePtr destination, CuDevicePtr source, std::size_t bytes,
                                       CuStream stream);
using MemsetD8AsyncFn = CuResult (*)(CuDevicePtr destination, unsigned char value, std::size_t count, CuStream stream);
using ModuleLoadDataFn = CuResult (*)(CuModule* module, const void* image);
using ModuleGetFunctionFn = CuResult (*)(CuFunction* function, CuModule module, const char* name);
using ModuleUnloadFn = CuResult (*)(CuModule module);
using LaunchKernelFn = CuResult (*)(CuFunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                    unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                    unsigned int shared_bytes, CuStream stream, void** parameters, void** extra);
using GetErrorNameFn = CuResult (*)(CuResult error, const char** name);
using GetErrorStringFn = CuResult (*)(CuResult error, const char** text);
}

// Every entry point the driver layer resolves: X(member, exported name, our type, the toolkit's
// API name). The exported name is the versioned one that cuda.h maps the API name to; the fourth
// column is read only by the declaration check against cuda.h.
#define KESTRUNE_CUDA_DRIVER_ENTRY_POINTS(X)                                                   \
    X(init, "cuInit", InitFn, cuInit)                                                          \
    X(driver_get_version, "cuDriverGetVersion", DriverGetVersionFn, cuDriverGetVersion)        \
    X(device_get_count, "cuDeviceGetCount", DeviceGetCountFn, cuDeviceGetCount)                \
    X(device_get, "cuDeviceGet", DeviceGetFn, cuDeviceGet)                                     \
    X(device_get_name, "cuDeviceGetName", DeviceGetNameFn, cuDeviceGetName)                    \
    X(device_get_attribute, "cuDeviceGetAttribute", DeviceGetAttributeFn, cuDeviceGetAttribute) \
    X(primary_ctx_retain, "cuDevicePrimaryCtxRetain", DevicePrimaryCtxRetainFn, cuDevicePrimaryCtxRetain) \
    X(primary_ctx_release, "cuDevicePrimaryCtxRelease_v2", DevicePrimaryCtxReleaseFn, cuDevicePrimaryCtxRelease) \
    X(ctx_set_current, "cuCtxSetCurrent", CtxSetCurrentFn, cuCtxSetCurrent)                    \
    X(ctx_get_current, "cuCtxGetCurrent", CtxGetCurrentFn, cuCtxGetCurrent)                    \
    X(ctx_synchronize, "cuCtxSynchronize", CtxSynchronizeFn, cuCtxSynchronize)                 \
    X(mem_get_info, "cuMemGetInfo_v2", MemGetInfoFn, cuMemGetInfo)                             \
    X(mem_alloc, "cuMemAlloc_v2", MemAllocFn, cuMemAlloc)                                      \
    X(mem_free, "cuMemFree_v2", MemFreeFn, cuMemFree)                                          \
    X(memcpy_htod_async, "cuMemcpyHtoDAsync_v2", MemcpyHtoDAsyncFn, cuMemcpyHtoDAsync)         \
    X(memcpy_dtoh_async, "cuMemcpyDtoHAsync_v2", MemcpyDtoHAsyncFn, cuMemcpyDtoHAsync)         \
    X(memcpy_dtod_async, "cuMemcpyDtoDAsync_v2", MemcpyDtoDAsyncFn, cuMemcpyDtoDAsync)         \
    X(memset_d8_async, "cuMemsetD8Async", MemsetD8AsyncFn, cuMemsetD8Async)                    \
    X(module_load_data, "cuModuleLoadData", ModuleLoadDataFn, cuModuleLoadData)                \
    X(module_get_function, "cuModuleGetFunction", ModuleGetFunctionFn, cuModuleGetFunction)    \
    X(module_unload, "cuModuleUnload", ModuleUnloadFn, cuModuleUnload)                         \
    X(launch_kernel, "cuLaunchKernel", LaunchKernelFn, cuLaunchKernel)                         \
    X(get_error_name, "cuGetErrorName", GetErrorNameFn, cuGetErrorName)                        \
    X(get_error_string, "cuGetErrorString", GetErrorStringFn, cuGetErrorString)

// The resolved entry points; every member is set once the library has opened.
struct EntryPoints {
#define KESTRUNE_CUDA_ENTRY_MEMBER(member, name, type, api) type member = nullptr;
    KESTRUNE_CUDA_DRIVER_ENTRY_POINTS(KESTRUNE_CUDA_ENTRY_MEMBER)
#undef KESTRUNE_CUDA_ENTRY_MEMBER
};

// The exported names, in the order above.
inline constexpr const char* kEntryPointNames[] = {
#define KESTRUNE_CUDA_ENTRY_NAME(member, name, type, api) name,
    KESTRUNE_CUDA_DRIVER_ENTRY_POINTS(KESTRUNE_CUDA_ENTRY_NAME)
#undef KESTRUNE_CUDA_ENTRY_NAME
};

}  // namespace kestrune::gpu::cuda
