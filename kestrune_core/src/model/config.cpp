#include "kestrune_core/src/model/config.h"

#include <algorithm>
#include <optional>

namespace kestrune::core {

namespace {

// Reads a required u32 key into field, widened; a value of another type counts as missing.
std::optional<GgufError> read_required(const GgufMetadata& metadata, const std::string& key, const char* short_name,
                                       std::size_t& field) {
    auto v = metadata_u32(metadata, key);
    if (!v) return GgufError::config(std::string("missing ") + short_name);
    field = *v;
    return std::nullopt;
}

}  // namespace

Result<ModelConfig, GgufError> ModelConfig::from_gguf(const GgufFile& file) {
    const GgufMetadata& md = file.metadata;
    ModelConfig c;
    const std::string* arch = metadata_string(md, "general.architecture");
    if (!arch) return err(GgufError::config("missing general.architecture"));
    c.architecture = *arch;
    const std::string& a = c.architecture;

    if (auto e = read_required(md, a + ".embedding_length", "embedding_length", c.hidden_size)) return err(*e);
    if (auto e = read_required(md, a + ".attention.head_count", "head_count", c.num_attention_heads)) return err(*e);
    c.num_kv_heads = c.num_attention_heads;
    if (auto kv = metadata_u32(md, a + ".attention.head_count_kv")) c.num_kv_heads = *kv;
    // Heads are divided by below and by the attention; refuse layouts that cannot work.
    if (c.num_attention_heads == 0) return err(GgufError::config("head_count is 0"));
    if (c.num_kv_heads == 0) return err(GgufError::config("head_count_kv is 0"));
    if (c.num_attention_heads % c.num_kv_heads != 0) {
        return err(GgufError::config("head_count (" + std::to_string(c.num_attention_heads) +
                                     ") is not a multiple of head_count_kv (" + std::to_string(c.num_kv_heads) + ")"));
    }
    if (auto e = read_required(md, a + ".block_count", "block_count", c.num_layers)) return err(*e);
    if (auto e = read_required(md, a + ".feed_forward_length", "feed_forward_length", c.intermediate_size)) {
        return err(*e);
    }
    c.max_seq_len = metadata_u32(md, a + ".context_length").value_or(2048);

    auto embd = std::find_if(file.tensors.begin(), file.tensors.end(),
                             [](const TensorInfo& t) { return t.name == "token_embd.weight"; });
    if (embd == file.tensors.end()) return err(GgufError::config("missing token_embd.weight"));
    if (embd->dims.empty()) return err(GgufError::config("token_embd.weight has no dimensions"));
    // The vocabulary is the outer dimension of [dim, vocab]; a 1-D table is all vocabulary.
    const std::uint64_t vocab = embd->dims.size() >= 2 ? embd->dims[1] : embd->dims[0];
    c.vocab_size = static_cast<std::size_t>(vocab);

    c.head_dim = c.hidden_size / c.num_attention_heads;
    // Heads of no values attend over nothing, and the attention loops would still run once per
    // head: a huge head count would hold a call for hours.
    if (c.head_dim == 0) {
        return err(GgufError::config("head_count (" + std::to_string(c.num_attention_heads) +
                                     ") exceeds embedding_length (" + std::to_string(c.hidden_size) + ")"));
    }
    c.rope_freq_base = metadata_f32(md, a + ".rope.freq_base").value_or(10000.0f);
    c.rms_norm_eps = metadata_f32(md, a + ".attention.layer_norm_rms_epsilon").value_or(1e-5f);
    c.eos_token_id = metadata_u32(md, "tokenizer.ggml.eos_token_id");
    c.bos_token_id = metadata_u32(md, "tokenizer.ggml.bos_token_id");
    return c;
}

}  // namespace kestrune::core
