// Module q4k: Q4_K weights times 32-bit activations, decoded and multiplied in single precision.
#include "f32_matmul.h"

namespace {

struct Q4kBlocks {
    static constexpr int bytes = q4k_block_bytes;

    // fma chain over the super-block's elements below `valid`, by 64-element chunk, byte, low
    // nibble first; each value is (d * sc) * q - dmin * m with every step rounded.
    DEVICE_INLINE static float dot(const unsigned char* block, const float* x, int valid) {
        const BlockQ4K* b = reinterpret_cast<const BlockQ4K*>(block);
        const float d = half_bits_to_float(b->d);
        const float dmin = half_bits_to_float(b->dmin);
        float partial = 0.0f;
        for (int c = 0; c < 4; ++c) {
            const KSubBlockScale lo = k_sub_block_scale(b->scales, 2 * c);
            const KSubBlockScale hi = k_sub_block_scale(b->scales, 2 * c + 1);
            const float d_lo = d * static_cast<float>(lo.scale);
            const float m_lo = dmin * static_cast<float>(lo.min);
            const float d_hi = d * static_cast<float>(hi.scale);
            const float m_hi = dmin * static_cast<float>(hi.min);
            for (int l = 0; l < 32; ++l) {
                const int q = b->qs[32 * c + l];
                const int e_lo = 64 * c + l;
                const int e_hi = e_lo + 32;
                if (e_lo < valid) partial = fmaf(x[e_lo], d_lo * static_cast<float>(q & 15) - m_lo, partial);
                if (e_hi < valid) partial = fmaf(x[e_hi], d_hi * static_cast<float>(q >> 4) - m_hi, partial);
            }
        }
        return partial;
    }
};

}  // namespace

KERNEL void q4k_matmul_f32(const unsigned char* W, const float* x, float* y, int M, int N, int K, int blocks_per_row) {
    DYNAMIC_SHARED(float, smem_input);
    f32_matmul<Q4kBlocks>(W, x, y, M, N, K, blocks_per_row, smem_input);
}
