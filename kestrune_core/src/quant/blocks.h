// GGML's quantized block layouts, byte for byte as they lie in a GGUF file. The host decoders
// read them, and the quantized upload and the device kernels rely on the same layouts, so every
// size and field offset is pinned here. Halves are kept as raw 16-bit words, converted on use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::core {

inline constexpr std::size_t kQ5_0BlockValues = 32;
inline constexpr std::size_t kQ8_0BlockValues = 32;
inline constexpr std::size_t kKBlockValues = 256;  // Q4_K, Q5_K and Q6_K super-blocks

struct BlockQ5_0 {
    std::uint16_t d;
    std::uint8_t qh[4];  // bit j: the fifth bit of element j
    std::uint8_t qs[16];
};
struct BlockQ8_0 {
    std::uint16_t d;
    std::int8_t qs[32];
};
struct BlockQ4K {
    std::uint16_t d, dmin;
    std::uint8_t scales[12];  // 6-bit scale and minimum for each of 8 sub-blocks of 32
    std::uint8_t qs[128];
};
struct BlockQ5K {
    std::uint16_t d, dmin;
    std::uint8_t scales[12];
    std::uint8_t qh[32];
    std::uint8_t qs[128];
};
struct BlockQ6K {
    std::uint8_t ql[128];
    std::uint8_t qh[64];
    std::int8_t scales[16];
    std::uint16_t d;
};

// 32 activations quantized to signed bytes for the 8-bit matrix products (not GGML's 36-byte
// Q8_1): d is the block's largest |x| / 127, s the sum of d * q over the 32 values.
struct Q8ActivationBlock {
    float d;
    float s;
    std::int8_t q[32];
};

static_assert(sizeof(BlockQ5_0) == 22 && offsetof(BlockQ5_0, qh) == 2 && offsetof(BlockQ5_0, qs) == 6);
static_assert(sizeof(BlockQ8_0) == 34 && offsetof(BlockQ8_0, qs) == 2);
static_assert(sizeof(BlockQ4K) == 144 && offsetof(BlockQ4K, scales) == 4 && offsetof(BlockQ4K, qs) == 16);
static_assert(sizeof(BlockQ5K) == 176 && offsetof(BlockQ5K, qh) == 16 && offsetof(BlockQ5K, qs) == 48);
static_assert(sizeof(BlockQ6K) == 210 && offsetof(BlockQ6K, qh) == 128 && offsetof(BlockQ6K, scales) == 192 &&
              offsetof(BlockQ6K, d) == 208);
static_assert(sizeof(Q8ActivationBlock) == 40 && offsetof(Q8ActivationBlock, s) == 4 &&
              offsetof(Q8ActivationBlock, q) == 8);

}  // namespace kestrune::core
