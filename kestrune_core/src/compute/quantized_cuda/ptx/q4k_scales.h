// The 6-bit scale and minimum of Q4_K sub-block j (0..7), unpacked from the block's 12 scale bytes.
#pragma once

#include "block_layouts.h"
#include "kernel_prelude.h"

struct SubBlockScale {
    int scale;
    int min;
};

DEVICE_INLINE SubBlockScale q4k_sub_block_scale(const unsigned char* s, int j) {
    if (j < 4) return {s[j] & 63, s[j + 4] & 63};
    return {(s[j + 4] & 15) | ((s[j - 4] >> 6) << 4), (s[j + 4] >> 4) | ((s[j] >> 6) << 4)};
}
