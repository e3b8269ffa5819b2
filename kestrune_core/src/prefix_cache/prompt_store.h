// Where the 32-bit generation loop meets a store of prompt prefixes (the on-disk prefix cache).
//
// The loop hands a long enough prompt to the store, which fills the call's fresh caches with the
// prompt's positions (restoring what it can, running the model over the rest through
// Transformer::forward) and returns the logits row of the last prompt position. The loader asks
// the same store for the model file's fingerprint once, while the file is open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/prefix_cache/key.h"

namespace kestrune::core {

class Transformer;
class KvCache;

// 32 bytes that identify a model file; all zero when no store computed one.
using ModelFingerprint = std::array<std::uint8_t, 32>;

class PromptPrefixStore {
public:
    virtual ~PromptPrefixStore() = default;

    // Prompts shorter than this never reach run_prompt.
    virtual std::size_t min_prefix_tokens() const = 0;

    // Called by the loader with the file's size, the offset of its data section and a reader of
    // its bytes; none when a read fails.
    virtual std::optional<ModelFingerprint> fingerprint(std::uint64_t file_size, std::uint64_t data_offset,
                                                        const FileBytesReader& read) const = 0;

    // Fills every cache (fresh, len 0, one per layer) with the prompt's positions and returns the
    // logits row (vocab_size values) of the last prompt position. The model carries its
    // configuration and the fingerprint computed at load (Transformer::fingerprint()).
    virtual Result<std::vector<float>, CallError> run_prompt(const Transformer& model,
                                                             std::span<const std::uint32_t> prompt,
                                                             std::vector<KvCache>& caches) = 0;
};

// The engine's handle on its store: shared by every generation call, filled once at construction
// (or never, when the store cannot open), read under the shared lock.
struct PrefixStoreSlot {
    std::shared_mutex lock;
    std::unique_ptr<PromptPrefixStore> store;  // null: the engine has no prefix store
};

}  // namespace kestrune::core
