/*
 * Builds the engine's JSON replies by joining text pieces, with keys written in sorted order by
 * hand.
 */
#include "kestrune_core/src/engine_json.h"

#include <optional>
#include <string>

namespace kestrune::core {

namespace {

// An absent id becomes the JSON literal null.
std::string optional_id(const std::optional<std::uint32_t>& id) { return id ? std::to_string(*id) : "null"; }

}  // namespace

std::string config_json(const ModelConfig& c) {
    // rope_freq_base is widened to double for json_double; the other sizes are written as whole
    // numbers.
    return "{\"architecture\":" + json_string(c.architecture) + ",\"bos_token_id\":" + optional_id(c.bos_token_id) +
           ",\"eos_token_id\":" + optional_id(c.eos_token_id) + ",\"hidden_size\":" + std::to_string(c.hidden_size) +
           ",\"max_seq_len\":" + std::to_string(c.max_seq_len) +
           ",\"num_attention_heads\":" + std::to_string(c.num_attention_heads) +
           ",\"num_kv_heads\":" + std::to_string(c.num_kv_heads) + ",\"num_layers\":" + std::to_string(c.num_layers) +
           ",\"rope_freq_base\":" + json_double(static_cast<double>(c.rope_freq_base)) +
           ",\"vocab_size\":" + std::to_string(c.vocab_size) + "}";
}

std::string memory_usage_json(const LoadedModel& model) {
    // A quantized model reports only its device weight bytes, as allocated, total and weights,
    // with free and kv_cache fixed at 0.
    if (const auto* q = std::get_if<std::unique_ptr<QuantizedModel>>(&model)) {
        const std::string s = std::to_string((*q)->device_weight_bytes());
        return "{\"allocated\":" + s + ",\"backend\":\"quantized-cuda\",\"free\":0,\"kv_cache\":0,\"total\":" + s +
               ",\"weights\":" + s + "}";
    }
    const auto& t = std::get<Transformer>(model);
    const std::uint64_t allocated = t.memory_weights() + t.memory_kv_cache();
    // free is clamped at 0 rather than wrapping: a total of 100 bytes with 120 allocated gives 0.
    const std::uint64_t free = t.memory_total() > allocated ? t.memory_total() - allocated : 0;
    return "{\"allocated\":" + std::to_string(allocated) + ",\"free\":" + std::to_string(free) +
           ",\"kv_cache\":" + std::to_string(t.memory_kv_cache()) + ",\"total\":" + std::to_string(t.memory_total()) +
           ",\"weights\":" + std::to_string(t.memory_weights()) + "}";
}

// Ids are written in order, comma-separated with no spaces.
std::string ids_json(std::span<const std::uint32_t> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

}  // namespace kestrune::core
