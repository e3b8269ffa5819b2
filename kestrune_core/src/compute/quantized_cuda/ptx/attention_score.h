// What both attention kernels share: the key/value head of a query head, the score scale, and
// the score of one cached position. Keys and values are [positions, n_kv_heads, head_dim].
#pragma once

#include "kernel_prelude.h"

// Each thread keeps this many weighted value sums: larger heads are refused (the kernel returns).
constexpr int attention_max_head_dim = 128;
// The running maximum's start: the float nearest -1e30, not minus infinity.
constexpr float attention_no_score = -1e30f;
constexpr float attention_minus_infinity = -__builtin_inff();

struct AttentionHead {
    const float* q;   // head_dim values of this query
    const float* k;   // key row of position 0 for this head's key/value head
    const float* v;   // value row of position 0 likewise
    long long stride; // floats between the rows of consecutive positions
    int head_dim;
    float scale;      // 1 / sqrt(head_dim), each step correctly rounded
};

DEVICE_INLINE AttentionHead attention_head(const float* q_row, const float* k_cache, const float* v_cache, int head,
                                           int n_heads, int n_kv_heads, int head_dim) {
    const int kv_head = head / (n_heads / n_kv_heads);
    const long long kv_at = static_cast<long long>(kv_head) * head_dim;
    return {q_row,
            k_cache + kv_at,
            v_cache + kv_at,
            static_cast<long long>(n_kv_heads) * head_dim,
            head_dim,
            1.0f / sqrtf(static_cast<float>(head_dim))};
}

// scale * (q . k(p)), the dot product one fma per term in dimension order.
DEVICE_INLINE float attention_score(const AttentionHead& head, int p) {
    const float* k = head.k + p * head.stride;
    float dot = 0.0f;
    for (int d = 0; d < head.head_dim; ++d) dot = fmaf(head.q[d], k[d], dot);
    return head.scale * dot;
}

DEVICE_INLINE const float* attention_value(const AttentionHead& head, int p) { return head.v + p * head.stride; }
