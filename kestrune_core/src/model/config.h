// The model's dimensions and constants, read from the metadata and tensor descriptions of its
// GGUF file. Both model kinds start from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "kestrune_core/src/gguf/gguf.h"

namespace kestrune::core {

struct ModelConfig {
    std::string architecture;                // general.architecture; prefix of the other keys
    std::optional<std::uint32_t> eos_token_id;
    std::optional<std::uint32_t> bos_token_id;
    std::size_t hidden_size = 0;
    std::size_t num_attention_heads = 0;
    std::size_t num_kv_heads = 0;            // defaults to num_attention_heads
    std::size_t num_layers = 0;
    std::size_t intermediate_size = 0;
    std::size_t vocab_size = 0;              // from the dimensions of token_embd.weight
    std::size_t max_seq_len = 2048;
    std::size_t head_dim = 0;                // hidden_size / num_attention_heads
    float rope_freq_base = 10000.0f;
    float rms_norm_eps = 1e-5f;

    // Reads the configuration from the metadata and tensor descriptions; a missing required key
    // or an unusable head layout is the Config error naming it.
    static Result<ModelConfig, GgufError> from_gguf(const GgufFile& file);

    bool operator==(const ModelConfig&) const = default;
};

}  // namespace kestrune::core
