// The 32-bit generation loop: the prompt in one forward pass (or through the prefix store),
// then one forward pass per emitted token (the decode loop of model/decode_loop.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/model/decode_loop.h"
#include "kestrune_core/src/model/transformer.h"
#include "kestrune_core/src/prefix_cache/prompt_store.h"

namespace kestrune::core {

// Emitted ids, the stop token excluded. A logits row holding a NaN is a Runtime error
// "logits contain NaN"; an empty prompt, an id beyond the vocabulary and positions beyond the
// context end the call with an Internal error; caches that cannot be allocated, OutOfMemory.
Result<std::vector<std::uint32_t>, CallError> generate(const Transformer& model, std::span<const std::uint32_t> prompt,
                                                       const GenerateConfig& config, PromptPrefixStore* prefix_store);

}  // namespace kestrune::core
