// The row kernels' shared steps: one block per row, T = blockDim threads, T floats in sdata.
#pragma once

#include "kernel_prelude.h"

// Adds the T partials of the block into sdata[0] by pairwise levels with a barrier after each.
// The first stride is half the power of two at or above T; a thread adds entry j + stride into
// entry j only when that entry exists, so every partial is counted for any T (for a power of two
// this is the plain halving tree). Returns the total to every thread.
DEVICE_INLINE float block_total(float* sdata, float partial) {
    const int j = static_cast<int>(threadIdx.x);
    const int count = static_cast<int>(blockDim.x);
    sdata[j] = partial;
    __syncthreads();
    int span = 1;
    while (span < count) span *= 2;
    for (int stride = span / 2; stride > 0; stride /= 2) {
        if (j < stride && j + stride < count) sdata[j] = sdata[j] + sdata[j + stride];
        __syncthreads();
    }
    return sdata[0];
}

// sqrt(total / dim + eps), each step correctly rounded.
DEVICE_INLINE float root_mean_square(float total, int dim, float eps) {
    return sqrtf(total / static_cast<float>(dim) + eps);
}

// The RMS of one row of dim values: each thread's fma chain of squares over k = j, j + T, ...,
// then the block total.
DEVICE_INLINE float row_rms(const float* row, int dim, float eps, float* sdata) {
    const int j = static_cast<int>(threadIdx.x);
    float partial = 0.0f;
    for (int k = j; k < dim; k += static_cast<int>(blockDim.x)) partial = fmaf(row[k], row[k], partial);
    return root_mean_square(block_total(sdata, partial), dim, eps);
}
