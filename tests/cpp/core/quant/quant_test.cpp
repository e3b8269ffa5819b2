/*
 * Tests dequantize on block-quantized and plain float formats: which types it refuses, how it
 * checks the byte count against the requested value count, and a few values traced through Q5_0,
 * Q8_0 and Q4K blocks. Each call returns a result that holds either the expanded floats or a
 * QuantError. The tests compare that error's kind and display text.
 */
#include "kestrune_core/src/quant/dequantize.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune::core {
namespace {

// Returns a buffer of n copies of fill.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0) { return std::vector<std::uint8_t>(n, fill); }

// Writes the two bytes of h at offset at, in host byte order; the tests use it to set each block's
// half scale.
void put_half(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t h) { std::memcpy(b.data() + at, &h, 2); }

TEST(Dequantize, RefusesTypesTheHostCannotExpand) {
    const std::pair<GgmlType, const char*> cases[] = {
        {GgmlType::Q4_0, "Unsupported quantization type: Q4_0"},
        {GgmlType::Q2K, "Unsupported quantization type: Q2K"},
        {GgmlType::Q8_1, "Unsupported quantization type: Q8_1"},
        {GgmlType::Iq4Xs, "Unsupported quantization type: Iq4Xs"},
        {GgmlType::F64, "Unsupported quantization type: F64"},
    };
    for (auto [type, text] : cases) {
        // The same 1024-byte buffer and 32 values serve every case. Each case must fail with
        // UnsupportedType, and the text must name the type.
        auto r = dequantize(bytes(1024), type, 32);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), QuantError::Kind::UnsupportedType);
        EXPECT_EQ(r.error().display(), text);
    }
    // The type is checked before the size.
    EXPECT_EQ(dequantize({}, GgmlType::Q4_0, 1000).error().kind(), QuantError::Kind::UnsupportedType);
}

TEST(Dequantize, BlockSizesShortAndExcessBytes) {
    // A Q8_0 block is 34 bytes (a half scale and 32 signed bytes) for 32 values, so 64 values need
    // 68 bytes. 67 bytes are refused, while 70 are accepted and the two spare bytes are ignored.
    auto short_q8 = dequantize(bytes(67), GgmlType::Q8_0, 64);
    ASSERT_FALSE(short_q8.ok());
    EXPECT_EQ(short_q8.error().display(), "Invalid block size: expected 68, got 67");
    auto excess = dequantize(bytes(70), GgmlType::Q8_0, 64);
    ASSERT_TRUE(excess.ok());
    EXPECT_EQ(excess->size(), 64u);

    // A Q4K block holds 256 values in 144 bytes. 300 values round up to two blocks, or 288 bytes,
    // and the output is cut to exactly 300 values.
    auto q4k = dequantize(bytes(288), GgmlType::Q4K, 300);
    ASSERT_TRUE(q4k.ok());
    EXPECT_EQ(q4k->size(), 300u);
    EXPECT_EQ(dequantize(bytes(287), GgmlType::Q4K, 300).error().display(), "Invalid block size: expected 288, got 287");

    const std::pair<GgmlType, std::size_t> per_element[] = {{GgmlType::F32, 4}, {GgmlType::F16, 2}};
    for (auto [type, size] : per_element) {
        // F32 takes 4 bytes per value and F16 takes 2, so three values need 12 or 6 bytes, and one
        // byte fewer is refused.
        EXPECT_EQ(dequantize(bytes(3 * size - 1), type, 3).error().display(),
                  "Invalid block size: expected " + std::to_string(3 * size) + ", got " + std::to_string(3 * size - 1));
    }
    for (GgmlType t : {GgmlType::F32, GgmlType::F16, GgmlType::Q5_0, GgmlType::Q8_0, GgmlType::Q4K, GgmlType::Q5K, GgmlType::Q6K}) {
        // Zero values from zero bytes succeed with an empty result for each supported type listed.
        auto empty = dequantize({}, t, 0);
        ASSERT_TRUE(empty.ok()) << ggml_type_name(t);
        EXPECT_TRUE(empty->empty());
    }
    // A count whose byte size overflows is short data, not a crash.
    EXPECT_EQ(dequantize(bytes(8), GgmlType::F32, SIZE_MAX).error().kind(), QuantError::Kind::InvalidBlockSize);
}

TEST(Dequantize, NamedBlockValues) {
    // The Q5_0 block is 22 bytes: a half scale d at offset 0, four bytes of high bits qh, then 16
    // bytes of nibbles starting at offset 6.
    auto q5 = bytes(22);
    put_half(q5, 0, 0x3C00);  // d = 1.0, qh = 0
    // qs[0] = 0x21. Its low nibble 1 feeds value 0 and its high nibble 2 feeds value 16. With qh
    // at 0 and d = 1, the expected results are 1 - 16 = -15 and 2 - 16 = -14.
    q5[6] = 0x21;
    auto x = dequantize(q5, GgmlType::Q5_0, 32).value();
    EXPECT_EQ(x[0], -15.0f);
    EXPECT_EQ(x[16], -14.0f);

    auto q8 = bytes(34);
    put_half(q8, 0, 0x3800);  // d = 0.5
    // Value 3 is -128 times the scale 0.5, which is -64.
    q8[2 + 3] = 0x80;         // qs[3] = -128
    EXPECT_EQ(dequantize(q8, GgmlType::Q8_0, 32).value()[3], -64.0f);

    // The tail of the last block is dropped: the 300 values are the first 300 of two blocks.
    std::vector<std::uint8_t> two(288);
    // The bytes are filled with a varying pattern, then each block's leading half (offsets 0 and
    // 144) is set to 0x3C00.
    for (std::size_t i = 0; i < two.size(); ++i) two[i] = std::uint8_t(i * 7 + 3);
    put_half(two, 0, 0x3C00);
    put_half(two, 144, 0x3C00);
    // Decoding all 512 values and decoding only 300 must agree on the first 300.
    auto full = dequantize(two, GgmlType::Q4K, 512).value();
    auto cut = dequantize(two, GgmlType::Q4K, 300).value();
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
}

}  // namespace
}  // namespace kestrune::core
