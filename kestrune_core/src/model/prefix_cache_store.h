// The on-disk prefix cache (prefix_cache/) behind the generation loop's prompt-prefix seam: the
// 32-bit loop hands it prompts of at least min_prefix_tokens ids and it runs the Transformer over
// what it cannot restore; the loader asks it for the model file's fingerprint.
#pragma once

#include <filesystem>
#include <memory>

#include "kestrune_core/src/prefix_cache/cache.h"
#include "kestrune_core/src/prefix_cache/prompt_store.h"

namespace kestrune::core {

class PrefixCacheStore final : public PromptPrefixStore {
public:
    explicit PrefixCacheStore(std::unique_ptr<PrefixCache> cache) : cache_(std::move(cache)) {}

    std::size_t min_prefix_tokens() const override;
    std::optional<ModelFingerprint> fingerprint(std::uint64_t file_size, std::uint64_t data_offset,
                                                const FileBytesReader& read) const override;
    Result<std::vector<float>, CallError> run_prompt(const Transformer& model, std::span<const std::uint32_t> prompt,
                                                     std::vector<KvCache>& caches) override;

    const PrefixCache& cache() const { return *cache_; }

private:
    std::unique_ptr<PrefixCache> cache_;
};

// The engine's cache in `dir` with its fixed settings (2 GiB, 100 entries, prompts of 32 ids or
// more); null when the folder cannot be created, which the engine accepts silently.
std::unique_ptr<PromptPrefixStore> open_prefix_cache_store(const std::filesystem::path& dir);

// The answer of prefix_cache_stats for the engine's store slot (its lock held by the caller).
std::string prefix_cache_stats_text(const PromptPrefixStore* store);

}  // namespace kestrune::core
