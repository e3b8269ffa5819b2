// Module prefill_attn: causal attention of a chunk of query positions; block (head, position).
// Three passes over the visible positions (maximum, normaliser, weighted values), the scores
// recomputed in each; thread 0 combines the threads' results through smem between barriers.
#include "attention_score.h"

namespace {

// smem[0 .. used - 1] added in order from 0 (thread 0 combines the threads' values).
DEVICE_INLINE float thread_zero_sum(const float* smem, int used) {
    float total = 0.0f;
    for (int t = 0; t < used; ++t) total = total + smem[t];
    return total;
}

}  // namespace

KERNEL void prefill_attention_f32(const float* q, const float* k_cache, const float* v_cache, float* out,
                                  int n_heads, int n_kv_heads, int head_dim, int seq_len, int kv_len,
                                  int start_pos) {
    DYNAMIC_SHARED(float, smem);
    (void)seq_len;  // the chunk length is the grid's y size
    if (head_dim > attention_max_head_dim) return;
    const int h = static_cast<int>(blockIdx.x);
    const int i = static_cast<int>(blockIdx.y);
    const int j = static_cast<int>(threadIdx.x);
    const int count = static_cast<int>(blockDim.x);
    const long long row = static_cast<long long>(i) * n_heads + h;
    const AttentionHead head =
        attention_head(q + row * head_dim, k_cache, v_cache, h, n_heads, n_kv_heads, head_dim);
    const long long visible = static_cast<long long>(i) + start_pos + 1;
    const int end = visible < kv_len ? static_cast<int>(visible) : kv_len;
    const int used = count < end ? count : end;

    // The largest score, never below the start value; but -inf when every visible score is -inf,
    // so that the weights are NaN (exp(-inf - -inf)), as a softmax over nothing but -inf is on the
    // 32-bit road, and not 0. A thread with positions reports -inf when all of its scores are.
    float m = attention_no_score;
    bool only_minus_infinity = true;
    for (int p = j; p < end; p += count) {
        const float s = attention_score(head, p);
        if (s > m) m = s;
        if (s != attention_minus_infinity) only_minus_infinity = false;
    }
    smem[j] = j < end && only_minus_infinity ? attention_minus_infinity : m;
    __syncthreads();
    if (j == 0) {
        float big_m = attention_no_score;
        bool all_minus_infinity = used > 0;
        for (int t = 0; t < used; ++t) {
            if (smem[t] > big_m) big_m = smem[t];
            if (smem[t] != attention_minus_infinity) all_minus_infinity = false;
        }
        smem[count] = all_minus_infinity ? attention_minus_infinity : big_m;
    }
    __syncthreads();
    const float big_m = smem[count];

    float sum = 0.0f;
    for (int p = j; p < end; p += count) sum = sum + expf(attention_score(head, p) - big_m);
    smem[j] = sum;
    __syncthreads();
    if (j == 0) smem[count + 1] = thread_zero_sum(smem, used);
    __syncthreads();
    const float inv = 1.0f / (smem[count + 1] + 1e-10f);

    float acc[attention_max_head_dim];
    for (int d = 0; d < head_dim; ++d) acc[d] = 0.0f;
    for (int p = j; p < end; p += count) {
        const float w = expf(attention_score(head, p) - big_m) * inv;
        const float* v = attention_value(head, p);
        for (int d = 0; d < head_dim; ++d) acc[d] = fmaf(w, v[d], acc[d]);
    }

    float* row_out = out + row * head_dim;
    for (int d = 0; d < head_dim; ++d) {
        smem[j] = acc[d];
        __syncthreads();
        if (j == 0) row_out[d] = thread_zero_sum(smem, used);
        __syncthreads();
    }
}
