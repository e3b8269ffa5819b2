/*
 * Tests squared_distance, DistanceScan and nearest. squared_distance is checked on exact values,
 * mismatched lengths and float overflow and NaN. DistanceScan gets vectors through add and returns
 * their distances from finish in add order, each required to equal squared_distance bit for bit.
 * nearest ranks distances ascending, keeping index order among equal values and putting NaN last;
 * the first k it keeps must match the full ranking.
 */
#include "router_core/src/knn.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kestrune::router {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SquaredDistance, FollowsSinglePrecisionInIndexOrder) {
    const std::vector<float> q = {1, 2, 3};
    // (4−1)² + (6−2)² = 9 + 16 = 25.
    EXPECT_EQ(squared_distance(std::vector<float>{1, 2}, std::vector<float>{4, 6}), 25.0f);
    // Only the components both vectors have are compared, in either argument order: {1,2,3}
    // against {1,2} gives 0.
    EXPECT_EQ(squared_distance(q, std::vector<float>{1, 2}), 0.0f);
    EXPECT_EQ(squared_distance(std::vector<float>{1, 2}, q), 0.0f);
    EXPECT_EQ(squared_distance(std::vector<float>{0.1f}, std::vector<float>{0.0f}), 0.1f * 0.1f);
    // An empty vector gives a result with its sign bit set, so not +0.0.
    EXPECT_TRUE(std::signbit(squared_distance(q, std::vector<float>{})));
    // The difference 6e38, squared, overflows to infinity.
    EXPECT_EQ(squared_distance(std::vector<float>{3e38f}, std::vector<float>{-3e38f}), kInf);
    // inf − inf is NaN.
    EXPECT_TRUE(std::isnan(squared_distance(std::vector<float>{kInf}, std::vector<float>{kInf})));
}

// The blocked scan must give squared_distance's bits for every vector, whatever the mix of
// lengths (blocks break where the common length changes; long vectors are measured alone).
TEST(DistanceScan, MatchesOneByOneBitForBit) {
    std::mt19937 rng(7);
    std::normal_distribution<float> value(0.0f, 10.0f);
    std::uniform_int_distribution<int> special(0, 200);
    auto component = [&] {
        switch (special(rng)) {
            case 0: return kNaN;
            case 1: return kInf;
            case 2: return -0.0f;
            default: return value(rng);
        }
    };
    for (std::size_t query_length : {0u, 1u, 7u, 384u, 5000u}) {
        std::vector<float> query(query_length);
        for (float& x : query) x = component();
        DistanceScan scan(query);
        std::vector<float> expected;
        std::uniform_int_distribution<int> length_kind(0, 9);
        // Kinds 0–2 change the length and 3–9 keep the query's, so most vectors share one length.
        for (int i = 0; i < 300; ++i) {
            std::size_t length = query_length;
            const int kind = length_kind(rng);
            if (kind == 0) length = 0;
            if (kind == 1) length = query_length / 2;
            if (kind == 2) length = query_length + 3;
            std::vector<float> v(length);
            for (float& x : v) x = component();
            expected.push_back(squared_distance(query, v));
            scan.add(v);
        }
        const std::vector<float> got = scan.finish();
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Comparing bits lets NaN match NaN and tells −0.0 from 0.0, which float equality
            // would not.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
                << "query length " << query_length << ", vector " << i;
        }
    }
}

TEST(Nearest, StableAscendingWithNaNLast) {
    const std::vector<float> distances = {3.0f, kNaN, 0.0f, -0.0f, 1.0f, kNaN, 0.0f, kInf, 1.0f};
    // 0.0, −0.0 and 0.0 at indices 2, 3 and 6 compare equal and stay in index order. Next come 1.0
    // at 4 and 8, 3.0 at 0 and infinity at 7, and last the NaNs at 1 and 5.
    const std::vector<std::uint64_t> order = {2, 3, 6, 4, 8, 0, 7, 1, 5};
    // k up to size+2 checks that k beyond the size clamps to the size.
    for (std::uint64_t k = 0; k <= distances.size() + 2; ++k) {
        const auto ranked = nearest(distances, k);
        ASSERT_EQ(ranked.size(), std::min<std::size_t>(k, distances.size()));
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            EXPECT_EQ(ranked[i].index, order[i]) << "k " << k << ", rank " << i;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(ranked[i].distance),
                      std::bit_cast<std::uint32_t>(distances[order[i]]));
        }
    }
    EXPECT_TRUE(nearest({}, 5).empty());
}

TEST(Nearest, ManyNaNsAmongManyEntries) {
    // More than a few dozen entries with NaN spread among them: still a valid stable order.
    std::vector<float> distances;
    // Every seventh index is NaN (0, 7, …, 994: 143 entries); the rest take values 0 to 10.
    for (int i = 0; i < 1000; ++i) distances.push_back(i % 7 == 0 ? kNaN : static_cast<float>((i * 37) % 11));
    const auto ranked = nearest(distances, distances.size());
    ASSERT_EQ(ranked.size(), distances.size());
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        const Neighbour& a = ranked[i - 1];
        const Neighbour& b = ranked[i];
        // Once a NaN appears, every later entry is NaN, with indices still increasing.
        if (std::isnan(a.distance)) {
            ASSERT_TRUE(std::isnan(b.distance));
            ASSERT_LT(a.index, b.index);
        } else if (!std::isnan(b.distance)) {
            ASSERT_LE(a.distance, b.distance);
            if (a.distance == b.distance) {
                ASSERT_LT(a.index, b.index);
            }
        }
    }
    // Keeping fewer entries selects before it sorts: the kept ones are the full order's first.
    for (std::uint64_t k : {1u, 10u, 143u, 999u}) {
        // 143 equals the NaN count, so k = 999 keeps 142 of the NaNs.
        const auto kept = nearest(distances, k);
        ASSERT_EQ(kept.size(), k);
        for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].index, ranked[i].index) << "k " << k;
    }
}

}  // namespace
}  // namespace kestrune::router
