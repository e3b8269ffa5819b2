#include "kestrune_core/src/generate.h"

#include <algorithm>
#include <cmath>

#include "kestrune_core/src/sample.h"

namespace kestrune::core {

GenerateConfig GenerateConfig::from_model(const ModelConfig& model, std::size_t max_tokens, float temperature,
                                          float top_p) {
    GenerateConfig c{{}, max_tokens, temperature, top_p};
    if (model.eos_token_id) c.stop_tokens.push_back(*model.eos_token_id);
    return c;
}

std::size_t session_capacity(const ModelConfig& model, std::size_t prompt_len, std::size_t max_tokens) {
    const std::size_t wanted = prompt_len > SIZE_MAX - max_tokens ? SIZE_MAX : prompt_len + max_tokens;
    return std::min(model.max_seq_len, wanted);
}

Status<CallError> check_logits(std::span<const float> row) {
    if (std::any_of(row.begin(), row.end(), [](float v) { return std::isnan(v); })) {
        return err(runtime_error("logits contain NaN"));
    }
    return {};
}

namespace {

Result<std::uint32_t, CallError> checked_sample(std::span<const float> row, const GenerateConfig& config) {
    if (auto ok = check_logits(row); !ok) return err(ok.error());
    return sample_token(row, config.temperature, config.top_p);
}

}  // namespace

Result<std::vector<std::uint32_t>, CallError> decode_loop(std::span<const float> prompt_row,
                                                          const GenerateConfig& config, const DecodeStep& step) {
    // The prompt's row is checked and sampled also when no id is wanted; the sample is dropped.
    auto token = checked_sample(prompt_row, config);
    if (!token) return err(token.error());
    std::vector<std::uint32_t> emitted;
    if (config.max_tokens == 0) return emitted;
    while (true) {
        const std::uint32_t t = *token;
        if (std::find(config.stop_tokens.begin(), config.stop_tokens.end(), t) != config.stop_tokens.end()) break;
        emitted.push_back(t);
        if (emitted.size() >= config.max_tokens) break;
        auto row = step(t);
        if (!row) return err(row.error());
        token = checked_sample(*row, config);
        if (!token) return err(token.error());
    }
    return emitted;
}

namespace {

// The last row of a [n, V] logits tensor.
Result<std::vector<float>, CallError> last_row(Tensor logits) {
    if (logits.shape.size() != 2 || logits.shape[0] == 0) {
        return err(internal_error("forward returned no logits row (index out of range)"));
    }
    const std::size_t width = logits.shape[1];
    const auto begin = logits.data.end() - static_cast<std::ptrdiff_t>(width);
    return std::vector<float>(begin, logits.data.end());
}

Result<std::vector<float>, CallError> run_prompt(const Transformer& model, std::span<const std::uint32_t> prompt,
                                                 std::vector<KvCache>& caches, PromptPrefixStore* store) {
    if (prompt.empty()) return err(internal_error("token_ids is empty: no prompt position to sample from"));
    if (store != nullptr && prompt.size() >= store->min_prefix_tokens()) {
        return store->run_prompt(model, prompt, caches);
    }
    auto logits = model.forward(prompt, caches);
    if (!logits) return err(logits.error());
    return last_row(std::move(logits).value());
}

}  // namespace

Result<std::vector<std::uint32_t>, CallError> generate(const Transformer& model, std::span<const std::uint32_t> prompt,
                                                       const GenerateConfig& config, PromptPrefixStore* prefix_store) {
    const ModelConfig& mc = model.config();
    const std::size_t capacity = session_capacity(mc, prompt.size(), config.max_tokens);
    std::vector<KvCache> caches;
    caches.reserve(mc.num_layers);
    for (std::size_t i = 0; i < mc.num_layers; ++i) {
        auto cache = KvCache::create(capacity, mc.num_kv_heads, mc.head_dim);
        if (!cache) return err(cache.error());
        caches.push_back(std::move(cache).value());
    }

    auto row = run_prompt(model, prompt, caches, prefix_store);
    if (!row) return err(row.error());
    return decode_loop(*row, config, [&](std::uint32_t token) -> Result<std::vector<float>, CallError> {
        auto logits = model.forward(std::span<const std::uint32_t>(&token, 1), caches);
        if (!logits) return err(logits.error());
        return std::move(logits->data);  // the one row of a one-token step
    });
}

}  // namespace kestrune::core
