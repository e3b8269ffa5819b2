// Rotated pair p of x laid out [seq_len, n_heads, head_dim]: element i of the first half of head h
// at position s, partner i + half, and the table row of absolute position s + start_pos.
#pragma once

#include "element_index.h"

struct RopePair {
    long long first;   // index of x0 in x; x1 is first + half
    long long table;   // index into cos and sin
    int head;
    int i;
};

// False for a thread beyond the seq_len * n_heads * (head_dim / 2) pairs.
DEVICE_INLINE bool rope_pair(int seq_len, int n_heads, int head_dim, int start_pos, RopePair* pair) {
    const int half = head_dim / 2;
    const long long p = global_thread_index();
    if (p >= static_cast<long long>(seq_len) * n_heads * half) return false;
    const int i = static_cast<int>(p % half);
    const int h = static_cast<int>((p / half) % n_heads);
    const long long s = p / (static_cast<long long>(half) * n_heads);
    pair->first = (s * n_heads + h) * head_dim + i;
    pair->table = (s + start_pos) * half + i;
    pair->head = h;
    pair->i = i;
    return true;
}
