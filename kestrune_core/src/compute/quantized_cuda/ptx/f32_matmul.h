// The shape shared by the 32-bit matrix kernels: y[t, r] = sum over e of x[t, e] * W[r][e].
// 128 threads (four warps) per block; warp w of block (bx, by) computes row r = 4 bx + w of token
// t = by; lane l takes super-blocks l, l + 32, ...; the warp adds its lane totals by shuffling.
// Only the block decoding differs between weight types: Blocks gives the block size in bytes
// and dot(block bytes, x of the super-block, elements below K) -> the super-block's partial sum.
#pragma once

#include "block_layouts.h"
#include "kernel_prelude.h"

constexpr int f32_matmul_rows_per_block = 4;
// Rows up to this many floats (48 KiB) are staged in shared memory.
constexpr int f32_matmul_max_staged = 12288;

template <typename Blocks>
DEVICE_INLINE void f32_matmul(const unsigned char* W, const float* x, float* y, int M, int N, int K,
                              int blocks_per_row, float* smem_input) {
    const int tid = static_cast<int>(threadIdx.x);
    const int lane = tid % 32;
    const int r = static_cast<int>(blockIdx.x) * f32_matmul_rows_per_block + tid / 32;
    const int t = static_cast<int>(blockIdx.y);
    if (t >= M) return;
    const float* row_x = x + static_cast<long long>(t) * K;
    if (K <= f32_matmul_max_staged) {
        for (int i = tid; i < K; i += static_cast<int>(blockDim.x)) smem_input[i] = row_x[i];
        __syncthreads();
        row_x = smem_input;
    }
    if (r >= N) return;
    const unsigned char* row_w = W + static_cast<long long>(r) * blocks_per_row * Blocks::bytes;
    float total = 0.0f;
    for (int sb = lane; sb < blocks_per_row; sb += 32) {
        const long long first = static_cast<long long>(sb) * super_block_elements;
        const long long left = K - first;  // elements of this super-block below K
        total = total + Blocks::dot(row_w + static_cast<long long>(sb) * Blocks::bytes, row_x + first,
                                    left < super_block_elements ? static_cast<int>(left) : super_block_elements);
    }
    total = warp_sum_down(total);
    if (lane == 0) y[static_cast<long long>(t) * N + r] = total;
}
