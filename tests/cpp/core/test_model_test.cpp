/*
 * Checks the synthetic GGUF model that build_test_model writes from a default TestModelConfig and
 * a deterministic bit source. It pins the exact byte layout: header, descriptions, zero padding
 * and tensor data. It also checks the config parsed back from the metadata, and that every tensor
 * reads back as floats packed back to back within [-0.1, 0.1). A second test pins how
 * uniform_test_weight turns 32 bits into one weight.
 */
#include "kestrune_core/src/test_utils.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/model/config.h"

namespace kestrune::core {
namespace {

// Deterministic bit source: each call adds a fixed constant to a counter that wraps modulo 2^32,
// so every run builds identical bytes and the exact sizes and offsets below hold.
RandomBits counter_bits() {
    return [n = std::uint32_t{0}]() mutable { return n += 0x9E3779B9u; };
}

TEST(TestModel, LayoutSizesAndConfiguration) {
    const auto bytes = build_test_model(TestModelConfig{}, counter_bits());
    // 363328 bytes = 1600 bytes of header, descriptions and padding plus 361728 bytes of tensor
    // data.
    ASSERT_EQ(bytes.size(), 363328u);
    std::uint32_t head32[2];
    std::uint64_t head64[2];
    std::memcpy(head32, bytes.data(), 8);
    std::memcpy(head64, bytes.data() + 8, 16);
    EXPECT_EQ(head32[0], 0x46554747u);
    EXPECT_EQ(head32[1], 3u);
    // GGUF header order: magic, version, then the tensor count (21) and the metadata entry count
    // (8).
    EXPECT_EQ(head64[0], 21u);
    EXPECT_EQ(head64[1], 8u);

    auto file = GgufFile::parse_bytes(bytes);
    ASSERT_TRUE(file.ok());
    // 1600 is the next multiple of 32, GGUF's default alignment, after the descriptions end at
    // 1573.
    EXPECT_EQ(file->data_offset, 1600u);
    // The descriptions end at 1573; the padding up to 1600 is zero.
    for (std::size_t i = 1573; i < 1600; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::uint64_t last_offset = 0;  // the final field of the last description: bytes 1565..1572
    std::memcpy(&last_offset, bytes.data() + 1565, 8);
    // The last tensor starts 64*128*4 = 32768 bytes before the end of the data, so its values fill
    // exactly the final 32768 bytes.
    EXPECT_EQ(last_offset, 361728u - 64 * 128 * 4);
    EXPECT_EQ(bytes.size() - 1600, 361728u);

    auto config = ModelConfig::from_gguf(*file);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->vocab_size, 128u);
    EXPECT_EQ(config->max_seq_len, 256u);
    EXPECT_EQ(config->head_dim, 16u);

    auto mmap = GgufMmap::borrow(bytes, file->data_offset);
    std::uint64_t expected_offset = 0;
    for (const auto& t : file->tensors) {
        EXPECT_EQ(t.offset, expected_offset) << t.name;
        auto values = GgufFile::tensor_f32(t.name, file->tensors, mmap);
        ASSERT_TRUE(values.ok()) << t.name;
        for (float v : values->data) ASSERT_TRUE(v >= -0.1f && v < 0.1f) << t.name << " " << v;
        // Each tensor is expected to start exactly where the previous tensor's f32 data ends, with
        // no gap.
        expected_offset += values->data.size() * 4;
    }
    // Index 1 being block 0's attention norm means exactly one tensor precedes the blocks.
    EXPECT_EQ(file->tensors[1].name, "blk.0.attn_norm.weight");
    EXPECT_EQ(file->tensors.back().name, "output.weight");
}

TEST(TestModel, UniformWeightFromMantissaBits) {
    // All-zero bits give f = 0, so -0.1; the top 23 bits set give the largest value below 0.1.
    EXPECT_EQ(uniform_test_weight([] { return 0u; }), 0.0f * 0.2f - 0.1f);
    // 0x3FFFFFFF has exponent 127 and all mantissa bits set, just below 2.0, so top is the largest
    // float below 1.0.
    const float top = std::bit_cast<float>(0x3FFFFFFFu) - 1.0f;
    EXPECT_EQ(uniform_test_weight([] { return 0xFFFFFE00u; }), top * 0.2f - 0.1f);
    EXPECT_LT(top * 0.2f - 0.1f, 0.1f);
    // Only the top 23 bits matter.
    EXPECT_EQ(uniform_test_weight([] { return 0x800001FFu; }), uniform_test_weight([] { return 0x80000000u; }));
}

}  // namespace
}  // namespace kestrune::core
