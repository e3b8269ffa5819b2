// Module q8_quant: activation rows to 40-byte blocks of 32 signed bytes with a float scale and sum.
#include "block_layouts.h"
#include "kernel_prelude.h"

namespace {

constexpr float quiet_nan = __builtin_nanf("");

// The largest |x| over the block's elements below K, starting from 0 and replaced only by a
// strictly greater value; NaN when one of them is NaN or infinite. The block's d, inverse and s
// then come out NaN (its q all 0), so every product with the block is NaN, as on the 32-bit road.
DEVICE_INLINE float block_amax(const float* row_x, long long first, int K) {
    float amax = 0.0f;
    for (int i = 0; i < activation_block_elements && first + i < K; ++i) {
        const float a = fabsf(row_x[first + i]);
        if (!isfinite(a)) return quiet_nan;
        if (a > amax) amax = a;
    }
    return amax;
}

// Nearest integer, halves away from zero; NaN gives 0 (a non-finite block's values, and 0 times
// an inverse that overflowed). |v| is at most 127 up to rounding except when 127 / amax
// overflowed (amax below ~7.5e-37): the clamp keeps those at the byte range.
DEVICE_INLINE signed char round_to_byte(float v) {
    if (isnan(v)) return 0;
    return static_cast<signed char>(static_cast<int>(roundf(fminf(fmaxf(v, -127.0f), 127.0f))));
}

}  // namespace

// Block x = row; thread i handles activation blocks i, i + blockDim, ... below nb.
KERNEL void quantize_q8_1(const float* x, Q8ActivationBlock* out, int rows, int K, int nb) {
    const int row = static_cast<int>(blockIdx.x);
    if (row >= rows) return;
    const float* row_x = x + static_cast<long long>(row) * K;
    for (int b = static_cast<int>(threadIdx.x); b < nb; b += static_cast<int>(blockDim.x)) {
        const long long first = static_cast<long long>(b) * activation_block_elements;
        const float amax = block_amax(row_x, first, K);
        const float d = amax / 127.0f;
        const float inv = amax == 0.0f ? 0.0f : 127.0f / amax;
        Q8ActivationBlock* block = out + static_cast<long long>(row) * nb + b;
        float s = 0.0f;
        for (int i = 0; i < activation_block_elements; ++i) {
            const float value = first + i < K ? row_x[first + i] : 0.0f;
            const signed char q = round_to_byte(inv * value);
            block->q[i] = q;
            s = fmaf(d, static_cast<float>(q), s);
        }
        block->d = d;
        block->s = s;
    }
}
