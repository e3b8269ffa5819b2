/*
 * Exercises PrefixCache directly, with a FakeModel standing in for a transformer in each prompt
 * run. Each test opens a cache over a temp folder and runs prompts warm, through the cache, and
 * cold, with nullptr. It compares their outputs and the position where computing resumed
 * (forward_from), then inspects stats, entry metadata and the files on disk. A hand-moved clock
 * fixes timestamps, so access order, and with it eviction order, is exact. Entry-count and byte
 * limits reach the cache through PrefixCacheConfig at open time.
 */
#include "kestrune_core/src/prefix_cache/cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/cpp/core/prefix_cache/prefix_cache_fake_model.h"
#include "tests/cpp/core/prefix_cache/prefix_cache_test_support.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::read_file;
using test::TempFolder;

// The identity string's BLAKE3 digest is the fingerprint, so different identities or architectures
// give different keys.
PrefixCacheModel small_model(std::string architecture = "llama", std::string identity = "model A") {
    return PrefixCacheModel{
        .architecture = std::move(architecture),
        .fingerprint = blake3(std::as_bytes(std::span(identity))),
        .num_layers = 2,
        .num_kv_heads = 2,
        .head_dim = 4,
    };
}

// Bytes of one entry of the small model covering p positions: 2 layers x 2 blocks x p x 8 x 4.
std::uint64_t entry_bytes(std::uint64_t p) { return 2 * 2 * p * 8 * 4; }

// Consecutive ids from first, so prompts whose firsts are 100 apart share no prefix.
std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t first = 1000) {
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// A clock the test moves by hand.
struct ManualClock {
    // Shared, so the lambda handed to the cache sees every later change made through now.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    SecondsClock clock() const {
        // Captures the pointer, not the value, so each call reads the current time.
        return [now = now] { return *now; };
    }
};

// Defaults are the engine's 100 entries and 2 GiB; a failed open throws its error text, so the
// test stops at once.
std::unique_ptr<PrefixCache> open_cache(const fs::path& dir, const ManualClock& clock = {},
                                        std::uint64_t max_entries = 100, std::uint64_t max_bytes = 2147483648ULL) {
    auto opened = PrefixCache::open(
        PrefixCacheConfig{.dir = dir, .max_bytes = max_bytes, .max_entries = max_entries}, clock.clock());
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
}

// The key of the first p ids, which names the entry's files key + ".kvcache" and key +
// ".meta.json".
std::string key_of(const FakeModel& m, std::span<const std::uint32_t> ids, std::uint64_t p) {
    return prefix_key(m.model().architecture, m.model().fingerprint, ids.first(p));
}

// Sorted, so listings compare regardless of directory order.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps only the permission and special bits, so values compare directly with 0700 or 0600.
    return st.st_mode & 07777;
}

// Keys come in alphabetical order and hit_rate is hits / (hits + misses) in shortest round-trip
// form. It always has a decimal point: no lookups give 0.0, and 2 of 3 give 0.6666666666666666.
TEST(PrefixCacheStatsJson, CompactSortedAndShortestHitRate) {
    struct Case {
        PrefixCacheStats stats;
        std::string json;
    };
    const Case cases[] = {
        {{}, R"({"eviction_count":0,"hit_count":0,"hit_rate":0.0,"miss_count":0,"total_entries":0,"total_size_bytes":0})"},
        {{.entries = 1, .total_bytes = 10240, .hits = 1, .misses = 1, .evictions = 0},
         R"({"eviction_count":0,"hit_count":1,"hit_rate":0.5,"miss_count":1,"total_entries":1,"total_size_bytes":10240})"},
        {{.entries = 3, .total_bytes = 7, .hits = 2, .misses = 1, .evictions = 4},
         R"({"eviction_count":4,"hit_count":2,"hit_rate":0.6666666666666666,"miss_count":1,"total_entries":3,"total_size_bytes":7})"},
        {{.entries = 0, .total_bytes = 18446744073709551615ULL, .hits = 5, .misses = 0, .evictions = 0},
         R"({"eviction_count":0,"hit_count":5,"hit_rate":1.0,"miss_count":0,"total_entries":0,"total_size_bytes":18446744073709551615})"},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_cache_stats_json(c.stats), c.json);
    EXPECT_EQ(kPrefixCacheDisabledJson, R"({"enabled":false})");
}

// The existing home folder keeps 0755, while the created .kestrune and prefix_cache folders get
// 0700.
TEST(PrefixCacheOpen, CreatesPrivateFoldersAndKeepsExistingModes) {
    TempFolder scratch;
    fs::create_directory(scratch.path() / "home");
    ::chmod((scratch.path() / "home").c_str(), 0755);
    const fs::path dir = scratch.path() / "home" / ".kestrune" / "prefix_cache";
    auto cache = open_cache(dir);
    EXPECT_EQ(mode_of(scratch.path() / "home"), 0755U);
    EXPECT_EQ(mode_of(scratch.path() / "home" / ".kestrune"), 0700U);
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(cache->stats(), PrefixCacheStats{});
    EXPECT_TRUE(listing(dir).empty());
}

TEST(PrefixCacheOpen, FailsWhereNoFolderCanBe) {
    TempFolder scratch;
    test::write_file(scratch.path() / "file", "x");
    // Both the file itself and a path below it must fail.
    for (const fs::path& dir : {scratch.path() / "file", scratch.path() / "file" / "below" / "prefix_cache"}) {
        auto opened = PrefixCache::open(PrefixCacheConfig{.dir = dir});
        EXPECT_FALSE(opened.ok()) << dir;
    }
}

TEST(PrefixCacheStep, PromptsShorterThanTheMinimumBypass) {
    TempFolder scratch;
    auto cache = open_cache(scratch.path());
    // Prompts under 32 tokens get no prefix, and longer ones are capped at 128, so 200 gives 128.
    EXPECT_EQ(cache->prefix_length(31), 0U);
    EXPECT_EQ(cache->prefix_length(32), 32U);
    EXPECT_EQ(cache->prefix_length(128), 128U);
    EXPECT_EQ(cache->prefix_length(200), 128U);
}

TEST(PrefixCacheStep, SecondCallRestoresAllButTheLastTokenAndMatchesTheColdRun) {
    TempFolder scratch;
    ManualClock clock;
    auto cache = open_cache(scratch.path(), clock);
    FakeModel cold(small_model()), warm(small_model());
    const auto ids = prompt(40);
    // Without a cache the fake gives the reference output.
    const auto reference = cold.prompt(ids, nullptr);

    EXPECT_EQ(warm.prompt(ids, cache.get()), reference);
    // The miss computes from position 0 and then stores all 40 positions.
    EXPECT_EQ(warm.forward_from(), std::vector<std::uint64_t>{0});
    const std::string key = key_of(warm, ids, 40);
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.entries = 1, .total_bytes = entry_bytes(40), .misses = 1}));
    EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{key + ".kvcache", key + ".meta.json"}));
    EXPECT_EQ(fs::file_size(scratch.path() / (key + ".kvcache")), entry_bytes(40));
    EXPECT_EQ(mode_of(scratch.path() / (key + ".kvcache")), 0600U);
    EXPECT_EQ(mode_of(scratch.path() / (key + ".meta.json")), 0600U);
    // Both timestamps are the clock's 1000 and access_count is 0, because storing is not an
    // access.
    const PrefixCacheMeta stored{
        .hash = key, .model_name = "llama", .quant_format = "Q4_K_M", .kv_format = KvFormat::F32,
        .num_prefix_tokens = 40, .num_layers = 2, .num_kv_heads = 2, .head_dim = 4,
        .file_size_bytes = entry_bytes(40), .created_at = 1000, .last_accessed_at = 1000, .access_count = 0,
    };
    EXPECT_EQ(cache->entry(key), stored);
    // The meta file holds exactly meta_to_json's text.
    EXPECT_EQ(read_file(scratch.path() / (key + ".meta.json")), meta_to_json(stored));

    *clock.now = 2000;
    EXPECT_EQ(warm.prompt(ids, cache.get()), reference);
    EXPECT_EQ(warm.forward_from(), std::vector<std::uint64_t>{39});  // 39 restored, the 40th run
    // After the restore the fake holds all 40 positions with the same cached values as the cold
    // run.
    EXPECT_EQ(warm.len(), 40U);
    EXPECT_EQ(warm.cached(), cold.cached());
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.entries = 1, .total_bytes = entry_bytes(40), .hits = 1, .misses = 1}));
    auto touched = stored;
    touched.last_accessed_at = 2000;
    touched.access_count = 1;
    // The hit sets last_accessed_at to the new clock value, raises access_count, and rewrites the
    // meta file to match.
    EXPECT_EQ(cache->entry(key), touched);
    EXPECT_EQ(read_file(scratch.path() / (key + ".meta.json")), meta_to_json(touched));
}

TEST(PrefixCacheStep, EntriesCoverAtMost128TokensAndAreSharedBeyondThem) {
    TempFolder scratch;
    auto cache = open_cache(scratch.path());
    FakeModel cold(small_model()), warm(small_model());
    const auto long_prompt = prompt(200);
    EXPECT_EQ(warm.prompt(long_prompt, cache.get()), cold.prompt(long_prompt, nullptr));
    // An entry covers at most the first 128 ids, so its key uses 128 of the 200.
    EXPECT_EQ(cache->entry(key_of(warm, long_prompt, 128))->num_prefix_tokens, 128U);

    // 150 tokens sharing the first 128: 128 restored, 22 run.
    const std::vector<std::uint32_t> shorter(long_prompt.begin(), long_prompt.begin() + 150);
    EXPECT_EQ(warm.prompt(shorter, cache.get()), cold.prompt(shorter, nullptr));
    EXPECT_EQ(warm.forward_from(), std::vector<std::uint64_t>{128});
    EXPECT_EQ(warm.cached(), cold.cached());

    // Differing only after the 128th id: the same entry.
    auto other_tail = long_prompt;
    // Position 170 lies beyond the first 128 ids, so the key is unchanged.
    other_tail[170] = 7;
    EXPECT_EQ(warm.prompt(other_tail, cache.get()), cold.prompt(other_tail, nullptr));
    EXPECT_EQ(warm.forward_from(), std::vector<std::uint64_t>{128});
    EXPECT_EQ(cache->stats().entries, 1U);
    EXPECT_EQ(cache->stats().hits, 2U);

    // Exactly 128 tokens: 127 restored.
    const std::vector<std::uint32_t> exact(long_prompt.begin(), long_prompt.begin() + 128);
    EXPECT_EQ(warm.prompt(exact, cache.get()), cold.prompt(exact, nullptr));
    // With exactly 128 ids the last one is still run, so 127 are restored.
    EXPECT_EQ(warm.forward_from(), std::vector<std::uint64_t>{127});
}

TEST(PrefixCacheStep, EntriesOutliveTheCacheObject) {
    TempFolder scratch;
    FakeModel cold(small_model()), warm(small_model());
    const auto ids = prompt(64);
    // The first cache object is destroyed at the end of this statement, leaving only its files.
    warm.prompt(ids, open_cache(scratch.path()).get());
    auto reopened = open_cache(scratch.path());
    // Reopening rebuilds the entry count and bytes from the folder, with the counters back at
    // zero.
    EXPECT_EQ(reopened->stats(), (PrefixCacheStats{.entries = 1, .total_bytes = entry_bytes(64)}));
    EXPECT_EQ(warm.prompt(ids, reopened.get()), cold.prompt(ids, nullptr));
    EXPECT_EQ(warm.forward_from(), std::vector<std::uint64_t>{63});
}

TEST(PrefixCacheStep, KeyTiesEntriesToArchitectureAndModelFile) {
    TempFolder scratch;
    auto cache = open_cache(scratch.path());
    const auto ids = prompt(32);
    // b differs from a only in fingerprint, and c only in architecture.
    FakeModel a(small_model("llama", "model A")), b(small_model("llama", "model B")), c(small_model("qwen2", "model A"));
    a.prompt(ids, cache.get());
    b.prompt(ids, cache.get());
    c.prompt(ids, cache.get());
    EXPECT_EQ(b.forward_from(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(c.forward_from(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(cache->stats().entries, 3U);
    EXPECT_EQ(cache->stats().misses, 3U);
    a.prompt(ids, cache.get());
    // a's entry survived the other two stores, so a fourth call restores 31 of 32.
    EXPECT_EQ(a.forward_from(), std::vector<std::uint64_t>{31});
}

TEST(PrefixCacheEviction, CountLimitEvictsTheOldestAccessFirst) {
    TempFolder scratch;
    ManualClock clock;
    auto cache = open_cache(scratch.path(), clock, /*max_entries=*/3);
    FakeModel m(small_model());
    std::vector<std::vector<std::uint32_t>> prompts;
    // Starts 100 apart give five prompts with no shared prefix.
    for (std::uint32_t i = 0; i < 5; ++i) prompts.push_back(prompt(32, 100 * i));
    for (int i = 0; i < 3; ++i) {
        *clock.now += 10;
        m.prompt(prompts[i], cache.get());
    }
    *clock.now += 10;
    m.prompt(prompts[0], cache.get());  // a hit makes prompt 0 the most recent
    *clock.now += 10;
    m.prompt(prompts[3], cache.get());  // evicts prompt 1
    // Prompts 0 to 3 missed once each, and the repeat of prompt 0 was the one hit; 3 entries take
    // 12288 bytes.
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.entries = 3, .total_bytes = 3 * entry_bytes(32), .hits = 1,
                                                .misses = 4, .evictions = 1}));
    const std::string evicted = key_of(m, prompts[1], 32);
    EXPECT_FALSE(cache->entry(evicted));
    EXPECT_FALSE(fs::exists(scratch.path() / (evicted + ".kvcache")));
    EXPECT_FALSE(fs::exists(scratch.path() / (evicted + ".meta.json")));
    // Three entries with two files each.
    EXPECT_EQ(listing(scratch.path()).size(), 6U);
    for (int i : {0, 2, 3}) EXPECT_TRUE(cache->entry(key_of(m, prompts[i], 32))) << i;
    *clock.now += 10;
    m.prompt(prompts[4], cache.get());  // now prompt 2 is the oldest
    EXPECT_FALSE(cache->entry(key_of(m, prompts[2], 32)));
    EXPECT_EQ(cache->stats().evictions, 2U);
}

TEST(PrefixCacheEviction, ByteLimitKeepsTheTotalUnderIt) {
    TempFolder scratch;
    ManualClock clock;
    // 4096 * 5 / 2 = 10240: two entries take 8192, and a third would take 12288.
    const std::uint64_t limit = entry_bytes(32) * 5 / 2;  // room for two entries of 32 positions
    auto cache = open_cache(scratch.path(), clock, 100, limit);
    FakeModel m(small_model());
    for (std::uint32_t i = 0; i < 3; ++i) {
        *clock.now += 1;
        m.prompt(prompt(32, 100 * i), cache.get());
        EXPECT_LE(cache->stats().total_bytes, limit);
    }
    // The third store pushed out the first, oldest entry.
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.entries = 2, .total_bytes = 2 * entry_bytes(32), .misses = 3,
                                                .evictions = 1}));
    EXPECT_FALSE(cache->entry(key_of(m, prompt(32, 0), 32)));
    // A 40-token entry (larger) pushes out both older ones only as far as needed.
    *clock.now += 1;
    // 8192 + 5120 = 13312 exceeds 10240; dropping the older prompt(32, 100) gives 4096 + 5120 =
    // 9216, which fits.
    m.prompt(prompt(40, 900), cache.get());
    EXPECT_EQ(cache->stats().entries, 2U);
    EXPECT_EQ(cache->stats().total_bytes, entry_bytes(32) + entry_bytes(40));
    EXPECT_FALSE(cache->entry(key_of(m, prompt(32, 100), 32)));
}

TEST(PrefixCacheEviction, AnEntryLargerThanTheLimitIsNotStored) {
    TempFolder scratch;
    // The limit is exactly one 32-position entry, 4096 bytes.
    auto cache = open_cache(scratch.path(), {}, 100, entry_bytes(32));
    FakeModel cold(small_model()), m(small_model());
    m.prompt(prompt(32), cache.get());  // exactly the limit: stored
    EXPECT_EQ(cache->stats().entries, 1U);
    // 33 positions need 4224 bytes, above the limit, so nothing is stored or evicted, yet the
    // output still matches the cold run.
    const auto bigger = prompt(33, 5000);
    EXPECT_EQ(m.prompt(bigger, cache.get()), cold.prompt(bigger, nullptr));
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.entries = 1, .total_bytes = entry_bytes(32), .misses = 2}));
    // Still only the first entry's two files.
    EXPECT_EQ(listing(scratch.path()).size(), 2U);
}

}  // namespace
}  // namespace kestrune::core
