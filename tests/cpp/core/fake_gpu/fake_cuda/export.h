// Marks an entry point of the fake driver. The version script (written by CMake from the same
// list the tests compare with) keeps every other symbol local.
#pragma once

#include <cstddef>

#define FAKE_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

// The handle types as the fake sees them; opaque to callers.
using CUcontext = void*;
using CUmodule = void*;
using CUfunction = void*;
using CUstream = void*;
using CUdeviceptr = unsigned long long;
