// Global thread index of the one-dimensional element-wise launches, widened before the product.
#pragma once

#include "kernel_prelude.h"

DEVICE_INLINE long long global_thread_index() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}
