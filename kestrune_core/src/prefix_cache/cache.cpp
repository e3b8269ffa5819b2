/*
 * Keeps a folder of saved attention key/value prefixes. Each entry is a "<hash>.kvcache" data file
 * holding, per layer, a key block then a value block of 32-bit floats, plus a "<hash>.meta.json"
 * describing it. open builds the in-memory index from the metadata files; find and restore check
 * an entry against the model and read its first positions back; store writes the data file, then
 * the metadata, then indexes the entry and evicts down to the limits. index_lock_ guards the index
 * and stats_lock_ the counters; wherever both are held, the index lock is taken first.
 */
#include "kestrune_core/src/prefix_cache/cache.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/checked.h"

namespace kestrune::core {

static_assert(std::endian::native == std::endian::little,
              "data files hold little-endian f32 and are read straight into the caches");

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMetaFileLimit = 64 * 1024;      // far above any real metadata text
constexpr std::chrono::seconds kStaleTemporaryAge{600};  // a writer that old has died

// Clamps at 2^64-1 instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// Bytes of a data file: num_layers x 2 blocks x p positions x stride values.
std::optional<std::uint64_t> data_file_bytes(std::uint64_t num_layers, std::uint64_t num_kv_heads,
                                             std::uint64_t head_dim, std::uint64_t p, KvFormat format) {
    // E.g. 32 layers, 100 positions, 8 KV heads of 128 as F32: 32 x 2 x 100 x 8 x 128 x 4 =
    // 26,214,400 bytes; F16 halves it. An overflow gives nullopt, which each caller treats as a
    // mismatch.
    return checked_product({num_layers, 2, p, num_kv_heads, head_dim, format == KvFormat::F32 ? 4U : 2U});
}

constexpr std::string_view kMetaSuffix = ".meta.json";

// "file.ext" -> "ext"; a dot that starts the name is no extension (".json" has none).
bool has_json_extension(std::string_view name) {
    // "ab.meta.json" counts; ".json", "json" and "ab.JSON" do not.
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

std::uint64_t system_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch reads as zero.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string prefix_cache_stats_json(const PrefixCacheStats& s) {
    // E.g. 3 hits and 1 miss give 0.75; no lookups give 0.0 instead of a division by zero.
    const std::uint64_t looked_up = saturating_add(s.hits, s.misses);
    const double hit_rate = looked_up == 0 ? 0.0 : static_cast<double>(s.hits) / static_cast<double>(looked_up);
    // nlohmann::json keeps keys sorted and writes doubles in their shortest round-trip form.
    const nlohmann::json out = {
        {"eviction_count", s.evictions}, {"hit_count", s.hits},           {"hit_rate", hit_rate},
        {"miss_count", s.misses},        {"total_entries", s.entries},    {"total_size_bytes", s.total_bytes},
    };
    return out.dump();
}

Result<std::unique_ptr<PrefixCache>, std::string> PrefixCache::open(PrefixCacheConfig config, SecondsClock clock) {
    // The folder exists before the cache is built, and stale temporaries are cleared before the
    // index is read. The index loads before the cache is returned, so loading takes no lock.
    if (auto made = make_private_directories(config.dir); !made) return err(made.error());
    auto cache = std::make_unique<PrefixCache>(std::move(config), std::move(clock));
    remove_stale_temporaries(cache->config_.dir, kStaleTemporaryAge);
    cache->load_index();
    return cache;
}

void PrefixCache::load_index() {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(config_.dir.c_str()), ::closedir);
    if (!listing) return;  // an unlistable folder starts with an empty index
    while (const dirent* e = ::readdir(listing.get())) {
        const std::string_view name = e->d_name;
        if (!has_json_extension(name)) continue;
        // Unreadable, oversized or unparsable files are skipped.
        auto text = read_small_file(config_.dir / name, kMetaFileLimit);
        if (!text) continue;
        auto meta = meta_from_json(*text);
        // The hash names the entry's files: it must be a real entry name and the one this file
        // carries, so that no metadata can point a later write or delete anywhere else.
        if (!meta || !is_entry_hash(meta->hash) || name != meta->hash + std::string(kMetaSuffix)) continue;
        const auto expected = data_file_bytes(meta->num_layers, meta->num_kv_heads, meta->head_dim,
                                              meta->num_prefix_tokens, meta->kv_format);
        // The recorded size must equal what the recorded shape implies, so find can compare the
        // real file against one figure.
        if (!expected || *expected != meta->file_size_bytes) continue;  // contradicts itself
        index_.insert_or_assign(meta->hash, *meta);
    }
    refresh_totals();
}

void PrefixCache::refresh_totals() {
    // Recounted from the index after every change, so a saturated sum (planted sizes near 2^64)
    // becomes exact again once those entries are gone.
    std::uint64_t bytes = 0;
    for (const auto& [key, meta] : index_) bytes = saturating_add(bytes, meta.file_size_bytes);
    stats_.entries = index_.size();
    stats_.total_bytes = bytes;
}

std::uint64_t PrefixCache::prefix_length(std::uint64_t n) const {
    // Zero tokens or fewer than the configured minimum give no prefix; longer inputs are capped at
    // kMaxPrefixTokens.
    if (n < config_.min_prefix_tokens || n == 0) return 0;
    return std::min(n, kMaxPrefixTokens);
}

std::filesystem::path PrefixCache::data_path(const std::string& key) const { return config_.dir / (key + ".kvcache"); }
std::filesystem::path PrefixCache::meta_path(const std::string& key) const {
    return config_.dir / (key + std::string(kMetaSuffix));
}

std::optional<PrefixCache::Found> PrefixCache::find(const std::string& key, const PrefixCacheModel& model,
                                                     std::uint64_t p) {
    // The key is checked before it becomes a file name, so only well-formed hashes reach the file
    // system.
    if (!is_entry_hash(key)) return std::nullopt;
    // Held until return, so the metadata reference stays valid while the file is opened.
    std::unique_lock index_guard(index_lock_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const PrefixCacheMeta& meta = it->second;
    const auto expected = data_file_bytes(model.num_layers, model.num_kv_heads, model.head_dim, p, KvFormat::F32);
    // Only an F32 entry whose position count and shape match this model and call is usable.
    if (meta.kv_format != KvFormat::F32 || meta.num_prefix_tokens != p || meta.num_layers != model.num_layers ||
        meta.num_kv_heads != model.num_kv_heads || meta.head_dim != model.head_dim || !expected) {
        return std::nullopt;
    }
    auto data = open_regular_file(data_path(key));
    // The file must still have the recorded size; a truncated or replaced one is a miss.
    if (!data || data->size != *expected) return std::nullopt;
    return Found{key, std::move(*data)};
}

bool PrefixCache::restore(const Found& found, const PrefixCacheModel& model, std::uint64_t p, std::uint64_t r,
                          std::span<const LayerKvView> layers) const {
    const auto stride = checked_product({model.num_kv_heads, model.head_dim});
    const auto block = checked_product({p, stride.value_or(kU64Max)});
    const auto wanted = checked_product({r, stride.value_or(kU64Max)});
    // Sizes are in values: stride per position, block for p positions, wanted for r positions. Any
    // overflow, r > p or a layer-count mismatch refuses.
    if (!stride || !block || !wanted || r > p || layers.size() != model.num_layers) return false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerKvView& layer = layers[i];
        if (layer.keys.size() < *wanted || layer.values.size() < *wanted) return false;
        const auto keys = layer.keys.first(*wanted);
        const auto values = layer.values.first(*wanted);
        // Layer i's key block starts 2 x i blocks in, its value block one block later.
        const auto key_at = checked_product({2 * static_cast<std::uint64_t>(i), *block, 4});
        const auto value_at = checked_product({2 * static_cast<std::uint64_t>(i) + 1, *block, 4});
        if (!key_at || !value_at) return false;
        // A short read or any NaN or infinity fails the whole restore.
        if (!pread_exact(found.data.handle.get(), std::as_writable_bytes(keys), *key_at) ||
            !pread_exact(found.data.handle.get(), std::as_writable_bytes(values), *value_at) || !all_finite(keys) ||
            !all_finite(values)) {
            return false;
        }
    }
    return true;
}

void PrefixCache::record_hit(const std::string& key) {
    std::unique_lock index_guard(index_lock_);
    if (auto it = index_.find(key); it != index_.end()) {
        it->second.last_accessed_at = clock_();
        it->second.access_count = saturating_add(it->second.access_count, 1);
        // The new access time and count are written back so they survive a reopen; the hit is
        // still counted when the key has left the index since find.
        write_file_atomically(config_.dir, key + std::string(kMetaSuffix), meta_to_json(it->second));
    }
    std::unique_lock stats_guard(stats_lock_);
    stats_.hits = saturating_add(stats_.hits, 1);
}

void PrefixCache::record_miss() {
    std::unique_lock stats_guard(stats_lock_);
    stats_.misses = saturating_add(stats_.misses, 1);
}

void PrefixCache::store(const std::string& key, const PrefixCacheModel& model, std::uint64_t p,
                        std::span<const LayerKvView> layers) {
    const auto size = data_file_bytes(model.num_layers, model.num_kv_heads, model.head_dim, p, KvFormat::F32);
    const auto block = checked_product({p, model.num_kv_heads, model.head_dim});
    // An entry that alone exceeds the byte limit would only be evicted again, with everything
    // else: it is not written at all.
    if (!is_entry_hash(key) || !size || !block || *size > config_.max_bytes || layers.size() != model.num_layers) {
        return;
    }
    std::vector<std::span<const std::byte>> pieces;
    pieces.reserve(2 * layers.size());
    for (const LayerKvView& layer : layers) {
        // A layer shorter than p positions aborts before anything is written. Pieces go key then
        // value per layer, the layout restore reads.
        if (layer.keys.size() < *block || layer.values.size() < *block) return;
        pieces.push_back(std::as_bytes(layer.keys.first(*block)));
        pieces.push_back(std::as_bytes(layer.values.first(*block)));
    }
    // The metadata is written only after the data file has been written in full.
    if (!write_file_atomically(config_.dir, key + ".kvcache", pieces)) return;

    PrefixCacheMeta meta{
        .hash = key,
        .model_name = model.architecture,
        .quant_format = "Q4_K_M",
        .kv_format = KvFormat::F32,
        .num_prefix_tokens = p,
        .num_layers = model.num_layers,
        .num_kv_heads = model.num_kv_heads,
        .head_dim = model.head_dim,
        .file_size_bytes = *size,
        .created_at = clock_(),
    };
    meta.last_accessed_at = clock_();
    // A failure leaves the data file unindexed; the next store of this key replaces it.
    if (!write_file_atomically(config_.dir, key + std::string(kMetaSuffix), meta_to_json(meta))) return;

    {
        std::unique_lock index_guard(index_lock_);
        // Replaces any entry with the same key; totals are recounted under the stats lock.
        index_.insert_or_assign(key, meta);
        std::unique_lock stats_guard(stats_lock_);
        refresh_totals();
    }
    // Eviction takes both locks again on its own.
    evict();
}

void PrefixCache::evict() {
    std::unique_lock index_guard(index_lock_);
    std::unique_lock stats_guard(stats_lock_);
    // One entry goes per pass until both limits hold; e.g. max_entries 2 with 3 entries removes
    // the least recently accessed one.
    while (stats_.entries > config_.max_entries || stats_.total_bytes > config_.max_bytes) {
        if (index_.empty()) break;
        // Oldest access first; among equal times the first in key order.
        auto victim = std::min_element(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
            return a.second.last_accessed_at < b.second.last_accessed_at;
        });
        const std::string key = victim->first;
        index_.erase(victim);
        refresh_totals();
        // The files are unlinked after the entry leaves the index; unlink results are not checked.
        stats_.evictions = saturating_add(stats_.evictions, 1);
        ::unlink(data_path(key).c_str());
        ::unlink(meta_path(key).c_str());
    }
}

PrefixCacheStats PrefixCache::stats() const {
    std::shared_lock guard(stats_lock_);
    // Returns a copy taken under the shared lock.
    return stats_;
}

std::optional<PrefixCacheMeta> PrefixCache::entry(const std::string& key) const {
    std::shared_lock guard(index_lock_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kestrune::core
