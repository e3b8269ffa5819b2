/*
 * Adapts an on-disk PrefixCache to the PromptPrefixStore interface, which the store owns through a
 * unique pointer. run_prompt describes the model and wraps the caller's per-layer KV caches as
 * key/value views. It then hands prefix_step two callbacks: one sets every cache to a restored
 * length, and one runs the Transformer over the rest of the prompt. Stats text is produced only
 * when the store passed in is of this type.
 */
#include "kestrune_core/src/model/prefix_cache_store.h"

#include <algorithm>
#include <limits>

#include "kestrune_core/src/model/transformer.h"
#include "kestrune_core/src/prefix_cache/step.h"

namespace kestrune::core {

// A configured 0 becomes 1, and on targets where size_t is narrower than 64 bits, a value beyond
// its range becomes size_t's maximum.
std::size_t PrefixCacheStore::min_prefix_tokens() const {
    // A prompt must have a last position to sample from: an empty one never reaches the cache.
    const std::uint64_t least = std::max<std::uint64_t>(cache_->config().min_prefix_tokens, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(least, std::numeric_limits<std::size_t>::max()));
}

std::optional<ModelFingerprint> PrefixCacheStore::fingerprint(std::uint64_t file_size, std::uint64_t data_offset,
                                                              const FileBytesReader& read) const {
    return model_fingerprint(file_size, data_offset, read);
}

Result<std::vector<float>, CallError> PrefixCacheStore::run_prompt(const Transformer& model,
                                                                   std::span<const std::uint32_t> prompt,
                                                                   std::vector<KvCache>& caches) {
    const ModelConfig& config = model.config();
    // The identity given to prefix_step pairs the model's fingerprint and architecture with the
    // shape its KV caches have: layer count, key/value heads and head size.
    const PrefixCacheModel identity{config.architecture, model.fingerprint(), config.num_layers, config.num_kv_heads,
                                    config.head_dim};
    std::vector<LayerKvView> layers;
    layers.reserve(caches.size());
    // One view per cache, kept in the same order as the caches, so view i and cache i belong to
    // the same layer.
    for (KvCache& cache : caches) layers.push_back({cache.key_buffer(), cache.value_buffer()});

    // Restored positions never exceed the prompt, which the caches were sized to hold.
    const auto set_len = [&](std::uint64_t len) {
        // Every cache is set to the same length, so all layers stay in step.
        for (KvCache& cache : caches) (void)cache.set_len(static_cast<std::size_t>(len));
    };
    const auto forward = [&](std::uint64_t from) {
        // Only the ids after the restored positions are run; for example, a 40-id prompt with 32
        // positions restored runs forward over the last 8 ids.
        return model.forward_last_row(prompt.subspan(static_cast<std::size_t>(from)), caches);
    };
    return prefix_step(*cache_, identity, prompt, layers, set_len, forward);
}

std::unique_ptr<PromptPrefixStore> open_prefix_cache_store(const std::filesystem::path& dir) {
    auto opened = PrefixCache::open(PrefixCacheConfig{.dir = dir});
    // A cache that cannot be opened gives null rather than an error.
    if (!opened) return nullptr;
    return std::make_unique<PrefixCacheStore>(std::move(*opened));
}

std::string prefix_cache_stats_text(const PromptPrefixStore* store) {
    // A null store and a store of another type both fail the cast, and both get the disabled text.
    const auto* cache = dynamic_cast<const PrefixCacheStore*>(store);
    if (cache == nullptr) return std::string(kPrefixCacheDisabledJson);
    return prefix_cache_stats_json(cache->cache().stats());
}

}  // namespace kestrune::core
