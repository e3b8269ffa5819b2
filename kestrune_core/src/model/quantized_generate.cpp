// The quantized generation loop: one session of host caches (and GPU caches when every layer
// gets one and the call fits in them), the prompt in one pass, then one pass per emitted id.
#include "kestrune_core/src/model/decode_loop.h"
#include "kestrune_core/src/model/gpu_kv_caches.h"
#include "kestrune_core/src/model/quantized_forward.h"
#include "kestrune_core/src/model/quantized_transformer.h"

namespace kestrune::core {

Result<std::vector<std::uint32_t>, CallError> QuantizedTransformer::generate(std::span<const std::uint32_t> prompt,
                                                                             const GenerateConfig& config) const {
    if (prompt.empty()) return err(internal_error("token_ids is empty: no prompt position to sample from"));
    const std::size_t capacity = session_capacity(config_, prompt.size(), config.max_tokens);
    InferenceSession session;
    session.host.reserve(config_.num_layers);
    for (std::size_t i = 0; i < config_.num_layers; ++i) {
        KESTRUNE_TRY_ASSIGN(KvCache cache, KvCache::create(capacity, config_.num_kv_heads, config_.head_dim));
        session.host.push_back(std::move(cache));
    }
    session.gpu = gpu_kv_caches_for_call(*backend_, config_, capacity);

    KESTRUNE_TRY_ASSIGN(const Tensor prompt_logits, quantized_forward(*this, prompt, session));
    const std::size_t vocab = config_.vocab_size;
    const std::span<const float> last_row(prompt_logits.data.data() + (prompt.size() - 1) * vocab, vocab);
    return decode_loop(last_row, config, [&](std::uint32_t token) -> Result<std::vector<float>, CallError> {
        KESTRUNE_TRY_ASSIGN(Tensor logits, quantized_forward(*this, std::span<const std::uint32_t>(&token, 1), session));
        logits.data.resize(vocab);
        return std::move(logits.data);
    });
}

}  // namespace kestrune::core
