// Damaged, planted and unwritable cache folders: the prompt step always returns the cold run's
// result, nothing outside the folder is touched, and a damaged entry is replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "kestrune_core/src/prefix_cache/cache.h"
#include "tests/cpp/core/prefix_cache/prefix_cache_fake_model.h"
#include "tests/cpp/core/prefix_cache/prefix_cache_test_support.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::read_file;
using test::TempFolder;
using test::write_file;

// Every model shares the architecture "llama" and the BLAKE3 hash of the same identity text, so
// their keys depend only on the ids. num_kv_heads and num_layers change the geometry, and the head
// size stays 4.
PrefixCacheModel model_with(std::uint64_t num_kv_heads = 2, std::uint64_t num_layers = 2) {
    const std::string identity = "model A";
    return PrefixCacheModel{"llama", blake3(std::as_bytes(std::span(identity))), num_layers, num_kv_heads, 4};
}

// Consecutive ids from first, so different first values give disjoint prompts.
std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t first = 1000) {
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// A failed open throws with the cache's message, stopping the test.
std::unique_ptr<PrefixCache> open_cache(const fs::path& dir, std::uint64_t max_entries = 100) {
    auto opened = PrefixCache::open(PrefixCacheConfig{.dir = dir, .max_entries = max_entries});
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
}

// Entry file names are expected to use the key of at most the first 128 ids.
std::string key_for(const PrefixCacheModel& model, std::span<const std::uint32_t> ids) {
    return prefix_key(model.architecture, model.fingerprint, ids.first(std::min<std::size_t>(ids.size(), 128)));
}

// Overwrites four bytes in place at a byte offset, so the file keeps its size and only its
// contents are damaged.
void put_float(const fs::path& path, std::uint64_t offset, float value) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof value));
    ::close(fd);
}

// Each damage is done to a stored 40-token entry; the next call must miss (no hit counted), give
// the cold result, and store a sound entry that the call after it restores.
TEST(PrefixCacheFaults, DamagedEntriesAreMissesThatGetReplaced) {
    using Damage = std::function<void(const fs::path& data)>;
    const std::pair<const char*, Damage> cases[] = {
        {"data file removed", [](const fs::path& data) { fs::remove(data); }},
        {"data file truncated", [](const fs::path& data) { fs::resize_file(data, fs::file_size(data) - 4); }},
        {"data file grown", [](const fs::path& data) { fs::resize_file(data, fs::file_size(data) + 4); }},
        {"data file emptied", [](const fs::path& data) { fs::resize_file(data, 0); }},
        {"NaN in the first layer", [](const fs::path& data) { put_float(data, 8, std::numeric_limits<float>::quiet_NaN()); }},
        {"infinity in the last value block", [](const fs::path& data) {
             // 64 floats from the end are 8 positions of 8 floats (2 heads * 4) each.
             put_float(data, fs::file_size(data) - 64 * 4, std::numeric_limits<float>::infinity());  // within the 39 restored positions
         }},
        {"data file replaced by a symbolic link", [](const fs::path& data) {
             fs::rename(data, data.string() + ".real");
             fs::create_symlink(data.string() + ".real", data);
         }},
        {"data file replaced by a folder", [](const fs::path& data) {
             fs::remove(data);
             fs::create_directory(data);
         }},
        {"data file replaced by a FIFO", [](const fs::path& data) {
             fs::remove(data);
             ::mkfifo(data.c_str(), 0600);
         }},
    };
    // Each case gets its own folder, cache and models, so the counts start at zero.
    for (const auto& [label, damage] : cases) {
        SCOPED_TRACE(label);
        TempFolder scratch;
        auto cache = open_cache(scratch.path());
        FakeModel cold(model_with()), m(model_with());
        const auto ids = prompt(40);
        const auto reference = cold.prompt(ids, nullptr);
        // This call misses and stores the 40-token entry that the damage then hits.
        m.prompt(ids, cache.get());
        const fs::path data = scratch.path() / (key_for(m.model(), ids) + ".kvcache");
        damage(data);
        // Only the folder case is still a directory after the damage.
        if (fs::is_directory(data)) {
            // The store cannot rename over a folder: the call is still right, and stays a miss.
            EXPECT_EQ(m.prompt(ids, cache.get()), reference);
            EXPECT_EQ(cache->stats().hits, 0U);
            continue;
        }
        EXPECT_EQ(m.prompt(ids, cache.get()), reference);
        // Forwarding from 0 means nothing was restored.
        EXPECT_EQ(m.forward_from().back(), 0U);
        EXPECT_EQ(m.cached(), cold.cached());
        EXPECT_EQ(cache->stats().hits, 0U);
        // The two misses are the storing call and the damaged one. There is one entry because the
        // damaged entry was replaced, not added beside the old one.
        EXPECT_EQ(cache->stats().misses, 2U);
        EXPECT_EQ(cache->stats().entries, 1U);
        // symlink_status does not follow a link. A regular file here means the link, FIFO or
        // removed file was replaced by a fresh entry.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data)));
        EXPECT_EQ(m.prompt(ids, cache.get()), reference);
        // forward_from is reset on every prompt. The third call restores 39 positions and runs
        // only the last id.
        EXPECT_EQ(m.forward_from(), std::vector<std::uint64_t>{39});
        EXPECT_EQ(cache->stats().hits, 1U);
    }
}

TEST(PrefixCacheFaults, AnEntryOfAnotherShapeIsAMissAndIsReplaced) {
    TempFolder scratch;
    auto cache = open_cache(scratch.path());
    const auto ids = prompt(36);
    // Same architecture and file identity, other geometry: the same key.
    for (auto model : {model_with(2, 2), model_with(1, 2), model_with(1, 3), model_with(2, 2)}) {
        FakeModel cold(model), m(model);
        EXPECT_EQ(m.prompt(ids, cache.get()), cold.prompt(ids, nullptr));
        EXPECT_EQ(m.forward_from(), std::vector<std::uint64_t>{0});
    }
    EXPECT_EQ(cache->stats().entries, 1U);
    EXPECT_EQ(cache->stats().hits, 0U);
    EXPECT_EQ(cache->stats().misses, 4U);
    FakeModel m(model_with(2, 2));
    m.prompt(ids, cache.get());
    EXPECT_EQ(m.forward_from(), std::vector<std::uint64_t>{35});
}

// The file size follows 2 * layers * tokens * heads * head_dim * 4 bytes: 2 * 2 * 32 * 2 * 4 * 4 =
// 4096 bytes.
PrefixCacheMeta valid_meta(const std::string& hash, std::uint64_t last_accessed_at = 1) {
    return PrefixCacheMeta{hash, "llama", "Q4_K_M", KvFormat::F32, 32, 2, 2, 4, 2 * 2 * 32 * 8 * 4, 1,
                           last_accessed_at, 0};
}

TEST(PrefixCacheFaults, PlantedAndGarbageMetadataIsIgnoredAndNothingOutsideIsTouched) {
    TempFolder scratch;
    const fs::path dir = scratch.path() / "cache";
    fs::create_directory(dir);
    // These files sit beside the cache folder. Names in the planted metadata point at them.
    write_file(scratch.path() / "victim.kvcache", "keep me");
    write_file(scratch.path() / "victim.meta.json", "keep me too");
    const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');

    std::vector<std::pair<std::string, std::string>> planted = {
        {"evil.meta.json", meta_to_json(valid_meta("../victim"))},
        {"x.json", meta_to_json(valid_meta("../../x"))},
        {h1 + ".meta.json", meta_to_json(valid_meta(h2))},                      // not its own name
        {h2 + ".json", meta_to_json(valid_meta(h2))},                           // not a .meta.json name
        {std::string(64, 'A') + ".meta.json", meta_to_json(valid_meta(std::string(64, 'A')))},
        {"garbage.meta.json", std::string("\x00\xff\x13{{[", 6)},
        {"empty.meta.json", ""},
        {"huge.meta.json", std::string(1 << 20, ' ') + meta_to_json(valid_meta(h3))},
        {h3 + ".meta.json", [&] {
             auto m = valid_meta(h3);
             m.file_size_bytes += 1;  // contradicts its own geometry
             return meta_to_json(m);
         }()},
    };
    // Each planted file is checked byte for byte after the run.
    for (const auto& [name, text] : planted) write_file(dir / name, text);
    ::mkfifo((dir / "fifo.meta.json").c_str(), 0600);
    fs::create_directory(dir / "folder.meta.json");
    const std::string h4(64, '4');
    write_file(scratch.path() / "elsewhere.json", meta_to_json(valid_meta(h4)));
    // The link points outside the folder to a well-formed metadata file whose name matches its
    // hash.
    fs::create_symlink(scratch.path() / "elsewhere.json", dir / (h4 + ".meta.json"));
    // Names are listed before opening, so every planted or odd entry can be shown to still exist
    // afterwards.
    const auto before = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }();

    // With one entry allowed, each new store after the first evicts.
    auto cache = open_cache(dir, /*max_entries=*/1);
    // All counts are zero, so none of the planted metadata was indexed.
    EXPECT_EQ(cache->stats(), PrefixCacheStats{});
    // Enough stores to evict repeatedly.
    FakeModel m(model_with());
    // Four disjoint prompts give four stores and three evictions, all of them the test's own
    // entries.
    for (std::uint32_t i = 0; i < 4; ++i) m.prompt(prompt(32, 100 * i), cache.get());
    EXPECT_EQ(cache->stats().evictions, 3U);

    EXPECT_EQ(read_file(scratch.path() / "victim.kvcache"), "keep me");
    EXPECT_EQ(read_file(scratch.path() / "victim.meta.json"), "keep me too");
    EXPECT_EQ(read_file(scratch.path() / "elsewhere.json"), meta_to_json(valid_meta(h4)));
    // symlink_status checks the names themselves, links included, without following them.
    for (const auto& name : before) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
    for (const auto& [name, text] : planted) EXPECT_EQ(read_file(dir / name), text) << name;
}

TEST(PrefixCacheFaults, SaturatedByteCountBecomesExactOnceThoseEntriesAreGone) {
    TempFolder scratch;
    // Two self-consistent entries of 1.5 x 2^63 bytes each: their sum does not fit 64 bits.
    for (char c : {'a', 'b'}) {
        auto m = valid_meta(std::string(64, c), 0);
        // 3 << 59 layers * 2 * 4 bytes = 3 * 2^62 = 1.5 * 2^63, which matches the entry's
        // geometry. Two of them sum past 2^64.
        m.num_layers = 3ULL << 59;
        m.num_prefix_tokens = 1;
        m.num_kv_heads = 1;
        m.head_dim = 1;
        m.file_size_bytes = m.num_layers * 2 * 4;
        write_file(scratch.path() / (m.hash + ".meta.json"), meta_to_json(m));
    }
    auto cache = open_cache(scratch.path());
    // The total saturates at the largest 64-bit value instead of wrapping.
    EXPECT_EQ(cache->stats().total_bytes, 18446744073709551615ULL);
    EXPECT_EQ(cache->stats().entries, 2U);
    FakeModel m(model_with());
    m.prompt(prompt(32), cache.get());
    // Once both huge entries are evicted and the new 4096-byte entry is stored, the byte count is
    // exact again.
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.entries = 1, .total_bytes = 2 * 2 * 32 * 8 * 4, .misses = 1,
                                                .evictions = 2}));
}

TEST(PrefixCacheFaults, OnlyOurOwnStaleTemporaryFilesAreRemovedAtOpen) {
    TempFolder scratch;
    const std::string h(64, 'c');
    const std::vector<std::string> stale = {h + ".kvcache.tmp-0123456789abcdef", h + ".meta.json.tmp-fedcba9876543210"};
    const std::vector<std::string> kept = {
        h + ".kvcache.tmp-0123456789abcdee",  // ours, but recent
        "notes.tmp-0123456789abcdef",         // not ours
        h + ".kvcache",                       // unindexed data
        h + ".kvcache.tmp-0123456789ABCDEF",  // not our spelling
        h + ".bin.tmp-0123456789abcdef",
    };
    for (const auto& name : stale) write_file(scratch.path() / name, "old");
    for (const auto& name : kept) write_file(scratch.path() / name, "x");
    // Stale files are 11 minutes old and the recent one 9, so only files whose age lies past
    // somewhere between 9 and 11 minutes count as stale.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
    for (const auto& name : stale) fs::last_write_time(scratch.path() / name, old);
    for (const auto& name : kept) {
        // Every kept name except the recent one is made old too, so only the name decides whether
        // it is kept.
        if (name != kept[0]) fs::last_write_time(scratch.path() / name, old);
    }
    fs::last_write_time(scratch.path() / kept[0], fs::file_time_type::clock::now() - std::chrono::minutes(9));
    auto cache = open_cache(scratch.path());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(scratch.path() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(scratch.path() / name)) << name;
}

TEST(PrefixCacheFaults, AFolderRemovedUnderTheCacheOnlyStopsStoring) {
    TempFolder scratch;
    const fs::path dir = scratch.path() / "cache";
    auto cache = open_cache(dir);
    // The folder is removed after open. The call must still match the cold run, count one miss,
    // store nothing and not recreate the folder.
    fs::remove_all(dir);
    FakeModel cold(model_with()), m(model_with());
    const auto ids = prompt(33);
    EXPECT_EQ(m.prompt(ids, cache.get()), cold.prompt(ids, nullptr));
    EXPECT_EQ(cache->stats(), (PrefixCacheStats{.misses = 1}));
    EXPECT_FALSE(fs::exists(dir));
}

// A full disk, made with a file-size limit in a child process (root ignores permission bits).
TEST(PrefixCacheFaults, AFullDiskLeavesNoTemporaryFileAndIndexesNothing) {
    TempFolder scratch;
    // The file-size limit is set in a child process so the test process keeps writing normally.
    // The child reports only through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        // A 32-token entry here is 4096 bytes, well above the 1000-byte limit, so the store must
        // fail.
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto cache = open_cache(scratch.path());
        FakeModel cold(model_with()), m(model_with());
        const auto ids = prompt(32);
        const bool right = m.prompt(ids, cache.get()) == cold.prompt(ids, nullptr);
        // Exactly one miss and nothing else: no entry, bytes or evictions counted.
        const bool nothing_indexed = cache->stats() == PrefixCacheStats{.misses = 1};
        ::_exit(right && nothing_indexed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The empty folder shows no temporary or partial file was left by the failed store.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
    // With room again the same prompt is stored.
    auto cache = open_cache(scratch.path());
    FakeModel m(model_with());
    m.prompt(prompt(32), cache.get());
    EXPECT_EQ(cache->stats().entries, 1U);
}

// Threads share one cache and a second cache object over the same folder (as another process
// would); every prompt step must give the cold result whatever the interleaving.
TEST(PrefixCacheFaults, ThreadsAndASecondCacheOnOneFolder) {
    TempFolder scratch;
    // Each cache object allows three entries over the same folder, so each evicts files the other
    // may be reading.
    auto first = open_cache(scratch.path(), 3);
    auto second = open_cache(scratch.path(), 3);
    std::vector<std::vector<std::uint32_t>> prompts;
    std::vector<std::vector<float>> references;
    for (std::uint32_t i = 0; i < 6; ++i) {
        // Six prompts of 32 to 67 ids with disjoint id ranges, each with its cold reference.
        prompts.push_back(prompt(32 + 7 * i, 50 * i));
        FakeModel cold(model_with());
        references.push_back(cold.prompt(prompts.back(), nullptr));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            FakeModel m(model_with());
            PrefixCache* cache = t % 2 == 0 ? first.get() : second.get();
            for (int round = 0; round < 30; ++round) {
                // (7t + 5 * round) mod 6 spreads the six prompts across threads and rounds.
                const std::size_t which = static_cast<std::size_t>(t * 7 + round * 5) % prompts.size();
                if (m.prompt(prompts[which], cache) != references[which]) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (PrefixCache* cache : {first.get(), second.get()}) {
        const auto s = cache->stats();
        // Four threads use each cache for 30 rounds each, so 120 calls per cache must each count
        // once, as either a hit or a miss.
        EXPECT_EQ(s.hits + s.misses, 4U * 30U);
        EXPECT_LE(s.entries, 3U);
    }
    // No temporary file survives the interleaved stores and evictions.
    for (const auto& e : fs::directory_iterator(scratch.path())) {
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
    // What is left opens cleanly and still gives the right results.
    auto reopened = open_cache(scratch.path(), 3);
    FakeModel m(model_with());
    for (std::size_t i = 0; i < prompts.size(); ++i) EXPECT_EQ(m.prompt(prompts[i], reopened.get()), references[i]);
}

}  // namespace
}  // namespace kestrune::core
