// Module attn: attention of one query position per head against the cached keys and values.
// Each thread keeps an online softmax over its positions (j, j + T, ...); thread 0 merges them.
#include "attention_score.h"

KERNEL void decode_attention_f32(const float* q, const float* k_cache, const float* v_cache, float* out, int n_heads,
                                 int n_kv_heads, int head_dim, int kv_len) {
    DYNAMIC_SHARED(float, smem);
    const int h = static_cast<int>(blockIdx.x);
    if (h >= n_heads || head_dim > attention_max_head_dim) return;
    const int j = static_cast<int>(threadIdx.x);
    const int count = static_cast<int>(blockDim.x);
    const AttentionHead head = attention_head(q + static_cast<long long>(h) * head_dim, k_cache, v_cache, h, n_heads,
                                              n_kv_heads, head_dim);
    float m = attention_no_score;
    float l = 0.0f;
    float acc[attention_max_head_dim];
    for (int d = 0; d < head_dim; ++d) acc[d] = 0.0f;
    for (int p = j; p < kv_len; p += count) {
        const float s = attention_score(head, p);
        const float m_next = fmaxf(m, s);
        const float alpha = expf(m - m_next);
        const float beta = expf(s - m_next);
        const float kept = l * alpha;
        const float l_next = kept + beta;
        const float keep = kept / l_next;
        const float take = beta / l_next;
        const float* v = attention_value(head, p);
        for (int d = 0; d < head_dim; ++d) acc[d] = fmaf(take, v[d], acc[d] * keep);
        m = m_next;
        l = l_next;
    }
    float* row_out = out + static_cast<long long>(h) * head_dim;
    if (count == 1) {
        for (int d = 0; d < head_dim; ++d) row_out[d] = acc[d];
        return;
    }
    // smem: m of every thread, l of every thread, then each thread's head_dim sums.
    float* all_acc = smem + 2 * count;
    smem[j] = m;
    smem[count + j] = l;
    for (int d = 0; d < head_dim; ++d) all_acc[static_cast<long long>(j) * head_dim + d] = acc[d];
    __syncthreads();
    if (j != 0) return;
    float big_m = smem[0];
    float big_l = smem[count];
    for (int t = 1; t < count; ++t) {
        const float m_t = smem[t];
        const float l_t = smem[count + t];
        const float* acc_t = all_acc + static_cast<long long>(t) * head_dim;
        const float m_next = fmaxf(big_m, m_t);
        const float a = expf(big_m - m_next);
        const float b = expf(m_t - m_next);
        const float l_next = fmaf(big_l, a, l_t * b);
        for (int d = 0; d < head_dim; ++d) acc[d] = fmaf(a, big_l * acc[d], b * (l_t * acc_t[d])) / l_next;
        big_m = m_next;
        big_l = l_next;
    }
    for (int d = 0; d < head_dim; ++d) row_out[d] = acc[d];
}
