// The decode loop both model kinds share: from the prompt's last logits row, one decode step per
// emitted id, each next id sampled from the last row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/model/config.h"

namespace kestrune::core {

struct GenerateConfig {
    std::vector<std::uint32_t> stop_tokens;  // the model's end-of-sequence id, when it has one
    std::size_t max_tokens;
    float temperature;
    float top_p;

    static GenerateConfig from_model(const ModelConfig& model, std::size_t max_tokens, float temperature,
                                     float top_p);
};

// Positions a call can need: min(context, prompt + max_tokens); its caches hold no more.
std::size_t session_capacity(const ModelConfig& model, std::size_t prompt_len, std::size_t max_tokens);

// One decode step: runs the token (one position more in every cache) and returns its logits row.
using DecodeStep = std::function<Result<std::vector<float>, CallError>(std::uint32_t token)>;

// The decode loop of both model kinds, from the prompt's last logits row: every row is checked
// for NaN and sampled; ids are emitted until a stop token (not emitted) or max_tokens ids, the
// last of which is not run. With max_tokens 0 the prompt's row is still checked and sampled.
Result<std::vector<std::uint32_t>, CallError> decode_loop(std::span<const float> prompt_row,
                                                          const GenerateConfig& config, const DecodeStep& step);

// Runtime error "logits contain NaN" when the row holds a NaN.
Status<CallError> check_logits(std::span<const float> row);

}  // namespace kestrune::core
