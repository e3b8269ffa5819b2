// Module fused: bias add and rotary embedding in one pass over the rotated pairs.
#include "rope_pair.h"

KERNEL void fused_bias_rope_f32(float* x, const float* bias, const float* cos, const float* sin, int seq_len,
                                int n_heads, int head_dim, int start_pos) {
    RopePair pair;
    if (!rope_pair(seq_len, n_heads, head_dim, start_pos, &pair)) return;
    const int half = head_dim / 2;
    const long long second = pair.first + half;
    const long long bias_at = static_cast<long long>(pair.head) * head_dim + pair.i;
    const float a = x[pair.first] + bias[bias_at];
    const float b = x[second] + bias[bias_at + half];
    const float c = cos[pair.table];
    const float sn = sin[pair.table];
    x[pair.first] = a * c - b * sn;
    x[second] = fmaf(b, c, a * sn);
}
