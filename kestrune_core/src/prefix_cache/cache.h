// PrefixCache: the on-disk store of the key and value caches of prompt prefixes, so a prompt
// that begins like an earlier one on the same model skips the forward pass over that prefix.
// Each entry is two files in one folder, named by the entry's key: "<key>.kvcache" (per layer,
// the key block then the value block, p positions each, little-endian f32) and
// "<key>.meta.json" (its PrefixCacheMeta).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/prefix_cache/files.h"
#include "kestrune_core/src/prefix_cache/key.h"
#include "kestrune_core/src/prefix_cache/meta.h"

namespace kestrune::core {

struct PrefixCacheConfig {
    std::filesystem::path dir;
    std::uint64_t max_bytes = 2147483648ULL;  // 2 GiB of data files
    std::uint64_t max_entries = 100;
    std::uint64_t min_prefix_tokens = 32;     // shorter prompts bypass the cache
};

// Counters; they saturate instead of wrapping and never go below zero.
struct PrefixCacheStats {
    std::uint64_t entries = 0;      // entries in the index
    std::uint64_t total_bytes = 0;  // sum of their file_size_bytes
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;

    bool operator==(const PrefixCacheStats&) const = default;
};

// The compact JSON answer of prefix_cache_stats, keys sorted.
std::string prefix_cache_stats_json(const PrefixCacheStats& stats);
inline constexpr std::string_view kPrefixCacheDisabledJson = R"({"enabled":false})";

// The model an entry belongs to, and the geometry of its per-layer caches.
struct PrefixCacheModel {
    std::string architecture;
    Blake3Digest fingerprint{};
    std::uint64_t num_layers = 0;
    std::uint64_t num_kv_heads = 0;
    std::uint64_t head_dim = 0;
};

// One layer's key and value buffers of a generation call: position-major, num_kv_heads x
// head_dim values per position.
struct LayerKvView {
    std::span<float> keys;
    std::span<float> values;
};

// Seconds since 1970-01-01 UTC (0 for a clock set earlier).
using SecondsClock = std::function<std::uint64_t()>;
std::uint64_t system_seconds();

class PrefixCache {
public:
    static constexpr std::uint64_t kMaxPrefixTokens = 128;

    // Creates the folder (0700) and indexes the valid metadata files in it. Fails only when the
    // folder cannot be created; unreadable or invalid metadata files are skipped.
    static Result<std::unique_ptr<PrefixCache>, std::string> open(PrefixCacheConfig config,
                                                                  SecondsClock clock = system_seconds);

    // Use open(); this only records the settings.
    PrefixCache(PrefixCacheConfig config, SecondsClock clock) : config_(std::move(config)), clock_(std::move(clock)) {}

    const PrefixCacheConfig& config() const { return config_; }

    // The positions an entry for a prompt of n ids covers: min(n, 128), or 0 when the prompt is
    // shorter than min_prefix_tokens and bypasses the cache.
    std::uint64_t prefix_length(std::uint64_t n) const;

    // An indexed entry that fits the model, with its data file held open: an eviction or a
    // replacement after the lookup cannot change what the restore reads.
    struct Found {
        std::string key;
        OpenFile data;
    };

    // Looks `key` up for a prefix of p positions. Gives nothing, and records nothing, when the
    // key is not indexed, when the metadata does not describe this model's F32 caches for p
    // positions, or when the data file is missing, unreadable or not exactly the size they need.
    std::optional<Found> find(const std::string& key, const PrefixCacheModel& model, std::uint64_t p);

    // Copies the first r positions of every layer's key and value blocks of an entry of p
    // positions into `layers`. False when the file no longer reads in full, or holds a value that
    // is not finite (a damaged file; a real forward pass never caches one).
    bool restore(const Found& found, const PrefixCacheModel& model, std::uint64_t p, std::uint64_t r,
                 std::span<const LayerKvView> layers) const;

    // A restore happened: refresh the entry's access time and count (its metadata file is
    // rewritten; a write failure is ignored) and count a hit.
    void record_hit(const std::string& key);
    void record_miss();

    // Stores the first p positions of every layer under `key` and evicts what no longer fits.
    // Silent on failure: whatever went wrong, nothing is indexed. An entry larger than
    // max_bytes is not stored at all.
    void store(const std::string& key, const PrefixCacheModel& model, std::uint64_t p,
               std::span<const LayerKvView> layers);

    PrefixCacheStats stats() const;
    std::optional<PrefixCacheMeta> entry(const std::string& key) const;

private:
    void load_index();
    void refresh_totals();  // entries and total_bytes from the index; both locks held
    void evict();
    std::filesystem::path data_path(const std::string& key) const;
    std::filesystem::path meta_path(const std::string& key) const;

    PrefixCacheConfig config_;
    SecondsClock clock_;
    // Lock order: index_lock_ before stats_lock_, never the reverse.
    mutable std::shared_mutex index_lock_;
    std::map<std::string, PrefixCacheMeta> index_;
    mutable std::shared_mutex stats_lock_;
    PrefixCacheStats stats_;
};

}  // namespace kestrune::core
