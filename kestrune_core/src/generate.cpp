/*
 * Generates tokens for a prompt: one key-value cache per layer is made, sized by session_capacity
 * from the prompt length and max_tokens. The prompt is then run to get the last position's logits,
 * directly or through the prefix store, and decode_loop feeds each chosen token back through the
 * model one at a time, sharing the same caches.
 */
#include "kestrune_core/src/generate.h"

namespace kestrune::core {

namespace {

Result<std::vector<float>, CallError> run_prompt(const Transformer& model, std::span<const std::uint32_t> prompt,
                                                 std::vector<KvCache>& caches, PromptPrefixStore* store) {
    // An empty prompt leaves no last row to sample from, so it is refused before the model runs.
    if (prompt.empty()) return err(internal_error("token_ids is empty: no prompt position to sample from"));
    // Prompts shorter than the store's minimum, or any prompt when there is no store, run straight
    // through the model.
    if (store != nullptr && prompt.size() >= store->min_prefix_tokens()) {
        return store->run_prompt(model, prompt, caches);
    }
    return model.forward_last_row(prompt, caches);
}

}  // namespace

Result<std::vector<std::uint32_t>, CallError> generate(const Transformer& model, std::span<const std::uint32_t> prompt,
                                                       const GenerateConfig& config, PromptPrefixStore* prefix_store) {
    const ModelConfig& mc = model.config();
    const std::size_t capacity = session_capacity(mc, prompt.size(), config.max_tokens);
    std::vector<KvCache> caches;
    caches.reserve(mc.num_layers);
    for (std::size_t i = 0; i < mc.num_layers; ++i) {
        // If any layer's cache cannot be made, its error is returned before the prompt runs.
        KESTRUNE_TRY_ASSIGN(KvCache cache, KvCache::create(capacity, mc.num_kv_heads, mc.head_dim));
        caches.push_back(std::move(cache));
    }

    KESTRUNE_TRY_ASSIGN(const std::vector<float> row, run_prompt(model, prompt, caches, prefix_store));
    return decode_loop(row, config, [&](std::uint32_t token) -> Result<std::vector<float>, CallError> {
        KESTRUNE_TRY_ASSIGN(Tensor logits, model.forward(std::span<const std::uint32_t>(&token, 1), caches));
        // A one-token step yields a single row of logits, so the tensor's data is that row as it
        // stands.
        return std::move(logits.data);  // the one row of a one-token step
    });
}

}  // namespace kestrune::core
