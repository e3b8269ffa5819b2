/*
 * Checks that checked_mul, checked_add and checked_product on 64-bit unsigned values give exact
 * results up to the largest value and nullopt past it, and that a nullopt fed into a later step
 * stays nullopt, even when that step would otherwise give zero.
 */
#include "common/checked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrune {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Checked, ResultsAtTheEdgeOfSixtyFourBits) {
    EXPECT_EQ(checked_mul(kMax, 1), kMax);
    // 2^32 times (2^32 - 1) is 2^64 - 2^32, which equals kMax - (2^32 - 1): the largest product
    // here that still fits.
    EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1), kMax - ((std::uint64_t{1} << 32) - 1));
    EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
    // kMax is divisible by 3, so (kMax / 3 + 1) * 3 is kMax + 3 and overflows by 3.
    EXPECT_EQ(checked_mul(kMax / 3 + 1, 3), std::nullopt);
    EXPECT_EQ(checked_mul(0, kMax), 0U);
    EXPECT_EQ(checked_add(kMax - 1, 1), kMax);
    EXPECT_EQ(checked_add(kMax, 1), std::nullopt);
}

TEST(Checked, AnOverflowCarriesThroughLaterSteps) {
    // The inner product is nullopt, and multiplying it by zero keeps nullopt rather than giving 0.
    EXPECT_EQ(checked_mul(checked_mul(kMax, 2), 0), std::nullopt);
    EXPECT_EQ(checked_add(checked_add(kMax, 1), 0), std::nullopt);
    EXPECT_EQ(checked_product({}), 1U);
    EXPECT_EQ(checked_product({2, 3, 7}), 42U);
    EXPECT_EQ(checked_product({kMax, 2, 0}), std::nullopt);  // not 0: the overflow came first
}

}  // namespace
}  // namespace kestrune
