// Module elem: RMS norm, SiLU product, rotary embedding and the two additions.
#include "element_index.h"
#include "rope_pair.h"
#include "row_norm.h"

KERNEL void rmsnorm_f32(const float* x, const float* w, float* out, int rows, int dim, float eps) {
    DYNAMIC_SHARED(float, sdata);
    const int r = static_cast<int>(blockIdx.x);
    if (r >= rows) return;
    const int j = static_cast<int>(threadIdx.x);
    const int count = static_cast<int>(blockDim.x);
    const float* row_x = x + static_cast<long long>(r) * dim;
    float* row_out = out + static_cast<long long>(r) * dim;
    const float rms = row_rms(row_x, dim, eps, sdata);
    for (int k = j; k < dim; k += count) row_out[k] = w[k] * (row_x[k] / rms);
}

KERNEL void silu_mul_f32(float* gate, const float* up, int n) {
    const long long i = global_thread_index();
    if (i >= n) return;
    const float g = gate[i];
    const float e = expf(-g);
    const float r = 1.0f / (1.0f + e);
    gate[i] = up[i] * (g * r);
}

KERNEL void rope_f32(float* x, const float* cos, const float* sin, int seq_len, int n_heads, int head_dim,
                     int start_pos) {
    RopePair pair;
    if (!rope_pair(seq_len, n_heads, head_dim, start_pos, &pair)) return;
    const long long second = pair.first + head_dim / 2;
    const float x0 = x[pair.first];
    const float x1 = x[second];
    const float c = cos[pair.table];
    const float sn = sin[pair.table];
    x[pair.first] = c * x0 - sn * x1;
    x[second] = fmaf(sn, x0, c * x1);
}

KERNEL void vadd_f32(const float* a, const float* b, float* out, int n) {
    const long long i = global_thread_index();
    if (i >= n) return;
    out[i] = a[i] + b[i];
}

KERNEL void bias_add_f32(float* x, const float* bias, int rows, int cols) {
    const long long i = global_thread_index();
    if (i >= static_cast<long long>(rows) * cols) return;
    x[i] = x[i] + bias[i % cols];
}
