/*
 * Builds a call's generation settings and cache bound, then runs the shared decode loop. Each
 * logits row is checked for NaN before sampling. Each emitted id except the last is fed back
 * through the caller's step to get the next row. The prompt's row is always checked and sampled
 * first, so a NaN there fails the call even when max_tokens is 0.
 */
#include "kestrune_core/src/model/decode_loop.h"

#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "kestrune_core/src/sample.h"

namespace kestrune::core {

GenerateConfig GenerateConfig::from_model(const ModelConfig& model, std::size_t max_tokens, float temperature,
                                          float top_p) {
    GenerateConfig c{{}, max_tokens, temperature, top_p};
    if (model.eos_token_id) c.stop_tokens.push_back(*model.eos_token_id);
    return c;
}

std::size_t session_capacity(const ModelConfig& model, std::size_t prompt_len, std::size_t max_tokens) {
    // An overflowing sum saturates to SIZE_MAX, so the context length wins; e.g. context 2048,
    // prompt 100 and max_tokens 50 give 150.
    const std::size_t wanted = checked_add(prompt_len, max_tokens).value_or(SIZE_MAX);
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
    KESTRUNE_TRY(check_logits(row));
    return sample_token(row, config.temperature, config.top_p);
}

}  // namespace

Result<std::vector<std::uint32_t>, CallError> decode_loop(std::span<const float> prompt_row,
                                                          const GenerateConfig& config, const DecodeStep& step) {
    // The prompt's row is checked and sampled also when no id is wanted; the sample is dropped.
    KESTRUNE_TRY_ASSIGN(std::uint32_t token, checked_sample(prompt_row, config));
    std::vector<std::uint32_t> emitted;
    if (config.max_tokens == 0) return emitted;
    while (true) {
        // The stop test precedes the push, so a stop id ends the loop unemitted; the size test
        // follows the push, so the last emitted id never reaches step.
        if (std::find(config.stop_tokens.begin(), config.stop_tokens.end(), token) != config.stop_tokens.end()) break;
        emitted.push_back(token);
        if (emitted.size() >= config.max_tokens) break;
        KESTRUNE_TRY_ASSIGN(const std::vector<float> row, step(token));
        KESTRUNE_TRY_ASSIGN(token, checked_sample(row, config));
    }
    return emitted;
}

}  // namespace kestrune::core
