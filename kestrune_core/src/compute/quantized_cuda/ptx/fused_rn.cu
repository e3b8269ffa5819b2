// Module fused_rn: residual addition and RMS norm in one pass (out holds a + b, then the norm).
#include "row_norm.h"

KERNEL void fused_residual_norm_f32(const float* a, const float* b, const float* w, float* out, int rows, int dim,
                                    float eps) {
    DYNAMIC_SHARED(float, sdata);
    const int r = static_cast<int>(blockIdx.x);
    if (r >= rows) return;
    const int j = static_cast<int>(threadIdx.x);
    const int count = static_cast<int>(blockDim.x);
    const long long first = static_cast<long long>(r) * dim;
    float partial = 0.0f;
    for (int k = j; k < dim; k += count) {
        const float v = a[first + k] + b[first + k];
        out[first + k] = v;
        partial = fmaf(v, v, partial);
    }
    const float rms = root_mean_square(block_total(sdata, partial), dim, eps);
    for (int k = j; k < dim; k += count) out[first + k] = w[k] * (out[first + k] / rms);
}
