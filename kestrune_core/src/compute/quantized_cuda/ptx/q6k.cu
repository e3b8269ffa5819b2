// Module q6k: Q6_K weights times 32-bit activations, decoded and multiplied in single precision.
#include "f32_matmul.h"

namespace {

struct Q6kBlocks {
    static constexpr int bytes = q6k_block_bytes;

    // fma chain over the super-block's elements below `valid`, by half, byte l, then the four
    // elements l, l + 32, l + 64, l + 96 of the half; each value is (d * scale) * (q - 32).
    DEVICE_INLINE static float dot(const unsigned char* block, const float* x, int valid) {
        const BlockQ6K* b = reinterpret_cast<const BlockQ6K*>(block);
        const float d = half_bits_to_float(b->d);
        float partial = 0.0f;
        for (int h = 0; h < 2; ++h) {
            for (int l = 0; l < 32; ++l) {
                const int hb = b->qh[32 * h + l];
                const int la = b->ql[64 * h + l];
                const int lb = b->ql[64 * h + 32 + l];
                const int s = 8 * h + l / 16;
                const int q[4] = {(la & 15) | ((hb & 3) << 4), (lb & 15) | (((hb >> 2) & 3) << 4),
                                  (la >> 4) | (((hb >> 4) & 3) << 4), (lb >> 4) | (((hb >> 6) & 3) << 4)};
                for (int k = 0; k < 4; ++k) {
                    const int e = 128 * h + 32 * k + l;
                    if (e >= valid) continue;
                    const float scale = d * static_cast<float>(b->scales[s + 2 * k]);
                    partial = fmaf(x[e], scale * static_cast<float>(q[k] - 32), partial);
                }
            }
        }
        return partial;
    }
};

}  // namespace

KERNEL void q6k_matmul_f32(const unsigned char* W, const float* x, float* y, int M, int N, int K, int blocks_per_row) {
    DYNAMIC_SHARED(float, smem_input);
    f32_matmul<Q6kBlocks>(W, x, y, M, N, K, blocks_per_row, smem_input);
}
