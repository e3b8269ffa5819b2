/*
 * Tests the rotary position tables and their use. RopeTables::build lays out cos and sin in rows,
 * one row per position, with head_dim/2 columns. apply_rope rotates each head's value pairs by the
 * row for its position. GrowingRopeTables hands out tables that extend as larger positions are
 * requested, and the tests require them to keep the same bits as a table built whole. apply_rope
 * reports failures as a result holding a CallError.
 */
#include "kestrune_core/src/rope.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestrune::core {
namespace {

TEST(RopeTables, PositionZeroIsIdentityAndColumnsFollowTheBase) {
    // With head_dim 4 there are two columns, and three positions give three rows. That makes 6
    // entries, stored row-major at index position * 2 + column.
    const auto t = RopeTables::build(4, 3, 10000.0f);
    ASSERT_EQ(t.cos.size(), 6u);
    // Row 0 has angle 0 in every column, so cos is 1 and sin is 0.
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
    // The arguments are the values, 1 row, 1 head, head_dim 4, the tables and start position 1.
    // The test expects value 0 to become cos * 1 and value 2 to become sin * 1, both from column 0
    // of row 1 (index 2).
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
    // head_dim 5 gives two columns, so the fifth value of each head has no partner and stays as it
    // was.
    const auto t = RopeTables::build(5, 8, 10000.0f);
    std::vector<float> x(3 * 2 * 5, 1.0f);  // 3 rows, 2 heads of 5
    ASSERT_TRUE(apply_rope(x, 3, 2, 5, t.cos, t.sin, 5).ok());
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t head = 0; head < 2; ++head) {
            const float* v = x.data() + (row * 2 + head) * 5;
            EXPECT_EQ(v[4], 1.0f);
            // Row r is rotated at position 5 + r, whose column 0 is at index (5 + r) * 2. The pair
            // (v[0], v[2]) = (1, 1) becomes (c - s, s + c).
            const float c = t.cos[(5 + row) * 2], s = t.sin[(5 + row) * 2];
            EXPECT_EQ(v[0], c * 1.0f - s * 1.0f);
            EXPECT_EQ(v[2], s * 1.0f + c * 1.0f);
        }
    }
}

TEST(ApplyRope, PositionsBeyondTheTableOrShortValuesFail) {
    const auto t = RopeTables::build(4, 7, 10000.0f);
    std::vector<float> x(3 * 4, 1.0f);
    // Seven rows cover positions 0 to 6, so rows starting at 5 need positions 5, 6 and 7. The
    // error names position 7, and x is left exactly as it was.
    const auto beyond = apply_rope(x, 3, 1, 4, t.cos, t.sin, 5);  // rows 5, 6, 7 of 7
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().kind, CallError::Kind::Internal);
    EXPECT_NE(beyond.error().message.find("position 7"), std::string::npos);
    EXPECT_EQ(x, std::vector<float>(12, 1.0f));
    EXPECT_FALSE(apply_rope(x, 4, 1, 4, t.cos, t.sin, 0).ok());  // 12 values for 16
    EXPECT_TRUE(apply_rope(x, 0, 1, 4, t.cos, t.sin, 100).ok());  // nothing to rotate
}

// Each row the same bits whatever the size of the tables that hold it.
void expect_rows_of(const RopeTables& got, const RopeTables& full, std::size_t half) {
    // got must be a prefix of full made of whole rows. Entries are compared as bits, so even a
    // difference in the last place fails.
    ASSERT_LE(got.cos.size(), full.cos.size());
    ASSERT_EQ(got.cos.size() % half, 0u);
    for (std::size_t i = 0; i < got.cos.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.cos[i]), std::bit_cast<std::uint32_t>(full.cos[i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.sin[i]), std::bit_cast<std::uint32_t>(full.sin[i])) << i;
    }
}

TEST(GrowingRopeTables, GrowAsPositionsAreReachedWithTheSameBits) {
    const std::size_t head_dim = 64, context = 5000, half = head_dim / 2;
    const auto full = RopeTables::build(head_dim, context, 500000.0f);
    const GrowingRopeTables tables(head_dim, context, 500000.0f);
    EXPECT_EQ(tables.rows(), 0u);  // nothing at construction
    struct Step {
        std::size_t positions, rows;
    } steps[] = {{3, 3}, {2, 3}, {4, 6}, {301, 301}, {302, 602}, {4097, 4097}, {4098, 5000}, {1u << 30, 5000}};
    for (const auto& step : steps) {
        // covering returns a handle to tables with at least the requested rows, and rows() reports
        // the current size.
        const auto t = tables.covering(step.positions);
        EXPECT_EQ(tables.rows(), step.rows) << step.positions;
        EXPECT_EQ(t->cos.size(), step.rows * half);
        expect_rows_of(*t, full, half);
    }
    // A huge claimed context costs nothing until positions are reached.
    const GrowingRopeTables huge(head_dim, std::size_t{1} << 31, 10000.0f);
    EXPECT_EQ(huge.covering(300)->cos.size(), 300 * half);
    // The request for 301 after 300 doubles the table to 600 rows, so it is compared with a table
    // built whole for 600 positions.
    expect_rows_of(*huge.covering(301), RopeTables::build(head_dim, 600, 10000.0f), half);
    // Short heads have no table at any size.
    EXPECT_TRUE(GrowingRopeTables(1, 100, 10000.0f).covering(50)->cos.empty());
}

TEST(GrowingRopeTables, TablesHandedOutStayValidWhileOthersGrow) {
    const std::size_t head_dim = 16, context = 4096, half = head_dim / 2;
    const auto full = RopeTables::build(head_dim, context, 10000.0f);
    const GrowingRopeTables tables(head_dim, context, 10000.0f);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        // Four threads request interleaved positions, each stepping by 97 from its own start, so
        // the tables grow while other threads still hold earlier handles. Each thread checks that
        // the last row it asked for matches the table built whole.
        threads.emplace_back([&, t] {
            for (std::size_t p = 1 + t; p <= context; p += 97) {
                const auto held = tables.covering(p);
                ASSERT_GE(held->cos.size(), p * half);
                for (std::size_t i = (p - 1) * half; i < p * half; ++i) ASSERT_EQ(held->cos[i], full.cos[i]);
            }
        });
    }
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kestrune::core
