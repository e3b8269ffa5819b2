// Module q4k_dp4a: Q4_K weights times 8-bit activation blocks with four-way byte dot products.
#include "block_layouts.h"
#include "kernel_prelude.h"

namespace {

// Exact integer sum of the 32 nibbles of sub-block g times the activation block's bytes.
DEVICE_INLINE int q4k_sub_block_dot(const BlockQ4K* b, int g, const Q8ActivationBlock* a) {
    const unsigned char* nibbles = b->qs + 32 * (g / 2);
    const int shift = (g % 2) * 4;
    int sum = 0;
    for (int c = 0; c < 32; c += 4) {
        const int w4 = static_cast<int>((load_u32(nibbles + c) >> shift) & 0x0f0f0f0fu);
        sum = __dp4a(w4, static_cast<int>(load_u32(a->q + c)), sum);
    }
    return sum;
}

}  // namespace

// Mapping of the 32-bit kernels (warp per output row, block y per token, lanes over super-blocks),
// without shared memory. K enters only through nb; the row's super-blocks must be covered.
KERNEL void q4k_matmul_dp4a(const unsigned char* W, const Q8ActivationBlock* A, float* y, int M, int N, int K,
                            int blocks_per_row) {
    const int tid = static_cast<int>(threadIdx.x);
    const int lane = tid % 32;
    const int r = static_cast<int>(blockIdx.x) * 4 + tid / 32;
    const int t = static_cast<int>(blockIdx.y);
    if (t >= M || r >= N) return;
    const long long nb = (static_cast<long long>(K) + activation_block_elements - 1) / activation_block_elements;
    const BlockQ4K* row_w = reinterpret_cast<const BlockQ4K*>(W) + static_cast<long long>(r) * blocks_per_row;
    const Q8ActivationBlock* row_a = A + static_cast<long long>(t) * nb;
    float total = 0.0f;
    for (int sb = lane; sb < blocks_per_row; sb += 32) {
        const BlockQ4K* b = row_w + sb;
        const float d = half_bits_to_float(b->d);
        const float dmin = half_bits_to_float(b->dmin);
        float sum = 0.0f;
        for (int g = 0; g < 8; ++g) {
            const Q8ActivationBlock* a = row_a + 8LL * sb + g;
            const KSubBlockScale sm = k_sub_block_scale(b->scales, g);
            const int dot = q4k_sub_block_dot(b, g, a);
            const float term = ((d * static_cast<float>(sm.scale)) * a->d) * static_cast<float>(dot) -
                               (dmin * static_cast<float>(sm.min)) * a->s;
            sum = sum + term;
        }
        total = total + sum;
    }
    total = warp_sum_down(total);
    if (lane == 0) y[static_cast<long long>(t) * N + r] = total;
}
