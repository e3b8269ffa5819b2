/*
 * Checks the key/value cache created as (positions, heads, dim): it starts zeroed and empty,
 * appends whole positions until full, refuses inputs that do not match, and maps impossible sizes
 * to OutOfMemory.
 */
#include "kestrune_core/src/kv_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrune::core {
namespace {

TEST(KvCache, FreshCacheIsZeroAndAppendsUntilFull) {
    auto cache = KvCache::create(4, 2, 3);
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(cache->len(), 0u);
    // The stride is heads × dim = 2 × 3 = 6 floats per position.
    EXPECT_EQ(cache->stride(), 6u);
    for (float v : cache->key_buffer()) EXPECT_EQ(v, 0.0f);
    for (float v : cache->value_buffer()) EXPECT_EQ(v, 0.0f);

    std::vector<float> k(18), v(18);
    for (std::size_t i = 0; i < 18; ++i) k[i] = static_cast<float>(i), v[i] = -static_cast<float>(i);
    // 18 floats make 3 positions of stride 6.
    ASSERT_TRUE(cache->append(k, v, 3).ok());
    EXPECT_EQ(cache->len(), 3u);
    // keys() covers only the filled positions: 18 values at len 3.
    EXPECT_EQ(std::vector<float>(cache->keys().begin(), cache->keys().end()), k);
    EXPECT_EQ(std::vector<float>(cache->values().begin(), cache->values().end()), v);

    // Appending 2 positions would make 5, over the capacity of 4, so it fails and len stays 3.
    const auto full = cache->append(std::vector<float>(12), std::vector<float>(12), 2);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, CallError::Kind::Internal);
    EXPECT_EQ(cache->len(), 3u);
    ASSERT_TRUE(cache->append(std::vector<float>(6, 9.0f), std::vector<float>(6, 8.0f), 1).ok());
    // Index 18 starts the fourth position, and 23 ends it.
    EXPECT_EQ(cache->keys()[18], 9.0f);
    EXPECT_EQ(cache->values()[23], 8.0f);
}

TEST(KvCache, ShortSequencesChangeNothing) {
    auto cache = KvCache::create(4, 1, 2);
    ASSERT_TRUE(cache.ok());
    // Two positions at stride 2 need 4 floats, so 3 on either side fails and nothing is written.
    EXPECT_FALSE(cache->append(std::vector<float>(3), std::vector<float>(4), 2).ok());
    EXPECT_FALSE(cache->append(std::vector<float>(4), std::vector<float>(3), 2).ok());
    EXPECT_EQ(cache->len(), 0u);
    EXPECT_TRUE(cache->set_len(4).ok());
    // set_len accepts up to the capacity of 4 and no more.
    EXPECT_FALSE(cache->set_len(5).ok());
}

TEST(KvCache, ImpossibleSizesAreOutOfMemory) {
    // SIZE_MAX / 2 × 4 × 64 overflows size_t, while 2^40 × 8 × 128 = 2^50 floats is representable;
    // both must report OutOfMemory.
    for (auto [positions, heads, dim] : {std::tuple<std::size_t, std::size_t, std::size_t>{SIZE_MAX / 2, 4, 64},
                                         {std::size_t{1} << 40, 8, 128}}) {
        const auto cache = KvCache::create(positions, heads, dim);
        ASSERT_FALSE(cache.ok());
        EXPECT_EQ(cache.error().kind, CallError::Kind::OutOfMemory);
    }
}

}  // namespace
}  // namespace kestrune::core
