/*
 * Checks the half-to-float conversions exhaustively. Each of the 65536 half bit patterns goes
 * through the software path and is checked against an independent decoding of the format. Where
 * the processor has F16C, the hardware path must give the same float bits. The bulk converter is
 * compared element by element with the software path. A few named values pin down the infinities,
 * the smallest subnormal, one, negative zero and the largest finite half.
 */
#include "kestrune_core/src/quant/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace kestrune::core {
namespace {

// The conversion rule, independently: finite halves by their value, NaNs by sign, payload and
// the quiet bit.
void expect_follows_rule(std::uint16_t h, float f) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    // The half's fields are bit 15 for the sign, bits 10 to 14 for the exponent and bits 0 to 9
    // for the mantissa; the float's sign bit must match the half's.
    const bool negative = (h & 0x8000) != 0;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    ASSERT_EQ((bits >> 31) != 0, negative) << std::hex << h;
    // An all-ones exponent with a nonzero mantissa is a NaN. The float must set its quiet bit (bit
    // 22) and carry the ten payload bits into bits 13 to 22 with the top payload bit forced on.
    // Its low 13 bits must stay zero.
    if (exponent == 0x1F && mantissa != 0) {
        ASSERT_TRUE(std::isnan(f)) << std::hex << h;
        ASSERT_EQ(bits & 0x00400000u, 0x00400000u) << "made quiet: " << std::hex << h;
        ASSERT_EQ((bits >> 13) & 0x3FFu, std::uint32_t(mantissa) | 0x200u) << "payload kept: " << std::hex << h;
        ASSERT_EQ(bits & 0x1FFFu, 0u) << std::hex << h;
        return;
    }
    // Otherwise the expected value is computed in double: infinity, a subnormal mantissa times
    // 2^-24 (0x0001 gives 2^-24), or (1 + mantissa/1024) times 2^(exponent - 15). For example,
    // 0x3C00 has exponent 15 and mantissa 0, which gives 1.0.
    double value = exponent == 0x1F ? INFINITY
                   : exponent == 0  ? std::ldexp(double(mantissa), -24)
                                    : std::ldexp(1.0 + mantissa / 1024.0, exponent - 15);
    ASSERT_EQ(double(f), negative ? -value : value) << std::hex << h;
}

TEST(HalfToFloat, SoftwarePathFollowsTheRuleOnAllHalves) {
    for (std::uint32_t h = 0; h < 65536; ++h) expect_follows_rule(std::uint16_t(h), half_to_float_software(std::uint16_t(h)));
}

TEST(HalfToFloat, F16cAndSoftwareAgreeBitForBitOnAllHalves) {
    // The test is skipped rather than failed on processors without F16C.
    if (!cpu_has_f16c()) GTEST_SKIP() << "this processor has no F16C";
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const auto x = std::uint16_t(h);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(half_to_float_f16c(x)), std::bit_cast<std::uint32_t>(half_to_float_software(x)))
            << std::hex << h;
    }
}

TEST(HalfToFloat, BulkConversionMatchesOneByOne) {
    // The count, 65536 + 5, is odd. The inputs are spread over the half range by multiplying the
    // index and truncating to 16 bits.
    std::vector<std::uint16_t> in(65536 + 5);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::uint16_t(i * 40503u);
    std::vector<float> out(in.size());
    halves_to_floats(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(half_to_float_software(in[i]))) << i;
    }
}

TEST(HalfToFloat, NamedValues) {
    EXPECT_EQ(half_to_float(0x7C00), INFINITY);
    EXPECT_EQ(half_to_float(0xFC00), -INFINITY);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(half_to_float(0x3C00), 1.0f);
    // Negative zero is compared by its bits, because -0.0f == 0.0f as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(half_to_float(0x8000)), 0x80000000u);
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
}

}  // namespace
}  // namespace kestrune::core
