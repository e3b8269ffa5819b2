// Module fused_np: RMS norm into rows padded with zeros to a multiple of 32 values.
#include "row_norm.h"

KERNEL void fused_rmsnorm_matmul_prep_f32(const float* x, const float* w, float* out, int rows, int dim, float eps) {
    DYNAMIC_SHARED(float, sdata);
    const int r = static_cast<int>(blockIdx.x);
    if (r >= rows) return;
    const int j = static_cast<int>(threadIdx.x);
    const int count = static_cast<int>(blockDim.x);
    const long long padded = (static_cast<long long>(dim) + 31) / 32 * 32;
    const float* row_x = x + static_cast<long long>(r) * dim;
    float* row_out = out + static_cast<long long>(r) * padded;
    const float rms = row_rms(row_x, dim, eps, sdata);
    for (int k = j; k < dim; k += count) row_out[k] = w[k] * (row_x[k] / rms);
    for (long long k = static_cast<long long>(dim) + j; k < padded; k += count) row_out[k] = 0.0f;
}
