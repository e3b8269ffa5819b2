// Device-side views of the GGML blocks the matrix kernels read and of the 8-bit activation block
// they share. Halves stay raw 16-bit words; all fields little-endian, as the GGUF bytes are.
#pragma once

// Q4_K: 256 elements in 8 sub-blocks of 32, each with a 6-bit scale and a 6-bit minimum.
struct BlockQ4K {
    unsigned short d;
    unsigned short dmin;
    unsigned char scales[12];
    unsigned char qs[128];  // element 64c + l: low nibble of qs[32c + l]; 64c + 32 + l: its high nibble
};
static_assert(sizeof(BlockQ4K) == 144, "Q4_K block is 144 bytes");

// Q6_K: 256 elements, low four bits in ql, high two bits in qh, 16 signed sub-block scales.
struct BlockQ6K {
    unsigned char ql[128];
    unsigned char qh[64];
    signed char scales[16];
    unsigned short d;
};
static_assert(sizeof(BlockQ6K) == 210, "Q6_K block is 210 bytes");

// 32 activations quantized to signed bytes: d is the block's largest |x| / 127, s the sum of d * q.
struct Q8ActivationBlock {
    float d;
    float s;
    signed char q[32];
};
static_assert(sizeof(Q8ActivationBlock) == 40, "activation block is 40 bytes");

constexpr int q4k_block_bytes = 144;
constexpr int q6k_block_bytes = 210;
constexpr int super_block_elements = 256;
constexpr int activation_block_elements = 32;
