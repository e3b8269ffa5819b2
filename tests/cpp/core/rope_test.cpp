#include "kestrune_core/src/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kestrune::core {
namespace {

TEST(RopeTables, PositionZeroIsIdentityAndColumnsFollowTheBase) {
    const auto t = RopeTables::build(4, 3, 10000.0f);
    ASSERT_EQ(t.cos.size(), 6u);
    EXPECT_EQ(t.cos[0], 1.0f);
    EXPECT_EQ(t.sin[0], 0.0f);
    EXPECT_EQ(t.cos[1], 1.0f);
    // Position 1: column 0 has angle 1, column 1 angle 1/100 (10000^(2/4) = 100).
    EXPECT_EQ(t.cos[2], static_cast<float>(std::cos(1.0)));
    EXPECT_EQ(t.sin[2], static_cast<float>(std::sin(1.0)));
    EXPECT_EQ(t.cos[3], static_cast<float>(std::cos(0.01)));
    EXPECT_EQ(t.sin[3], static_cast<float>(std::sin(0.01)));
}

TEST(RopeTables, EmptyForShortHeadsOrNoPositions) {
    EXPECT_TRUE(RopeTables::build(1, 10, 10000.0f).cos.empty());
    EXPECT_TRUE(RopeTables::build(64, 0, 10000.0f).sin.empty());
}

TEST(ApplyRope, RotatesHalvesOfEachHead) {
    const auto t = RopeTables::build(4, 4, 10000.0f);
    // One head of 4 at position 1: value 0 pairs with value 2, value 1 with value 3.
    std::vector<float> x{1, 0, 0, 0};
    ASSERT_TRUE(apply_rope(x, 1, 1, 4, t.cos, t.sin, 1).ok());
    EXPECT_EQ(x[0], t.cos[2]);
    EXPECT_EQ(x[1], 0.0f);
    EXPECT_EQ(x[2], t.sin[2]);
    EXPECT_EQ(x[3], 0.0f);

    std::vector<float> first{0.5f, -1.5f, 2.0f, 3.0f};
    const auto before = first;
    ASSERT_TRUE(apply_rope(first, 1, 1, 4, t.cos, t.sin, 0).ok());
    EXPECT_EQ(first, before);  // position 0: cos 1, sin 0
}

TEST(ApplyRope, OddHeadKeepsItsLastValueAndRowsFollowStartPos) {
    const auto t = RopeTables::build(5, 8, 10000.0f);
    std::vector<float> x(3 * 2 * 5, 1.0f);  // 3 rows, 2 heads of 5
    ASSERT_TRUE(apply_rope(x, 3, 2, 5, t.cos, t.sin, 5).ok());
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t head = 0; head < 2; ++head) {
            const float* v = x.data() + (row * 2 + head) * 5;
            EXPECT_EQ(v[4], 1.0f);
            const float c = t.cos[(5 + row) * 2], s = t.sin[(5 + row) * 2];
            EXPECT_EQ(v[0], c * 1.0f - s * 1.0f);
            EXPECT_EQ(v[2], s * 1.0f + c * 1.0f);
        }
    }
}

TEST(ApplyRope, PositionsBeyondTheTableOrShortValuesFail) {
    const auto t = RopeTables::build(4, 7, 10000.0f);
    std::vector<float> x(3 * 4, 1.0f);
    const auto beyond = apply_rope(x, 3, 1, 4, t.cos, t.sin, 5);  // rows 5, 6, 7 of 7
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().kind, CallError::Kind::Internal);
    EXPECT_NE(beyond.error().message.find("position 7"), std::string::npos);
    EXPECT_EQ(x, std::vector<float>(12, 1.0f));
    EXPECT_FALSE(apply_rope(x, 4, 1, 4, t.cos, t.sin, 0).ok());  // 12 values for 16
    EXPECT_TRUE(apply_rope(x, 0, 1, 4, t.cos, t.sin, 100).ok());  // nothing to rotate
}

}  // namespace
}  // namespace kestrune::core
