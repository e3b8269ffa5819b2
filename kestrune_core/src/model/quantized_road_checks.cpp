/*
 * Decides from a file's tensor table alone whether a model can take the quantized road. Every
 * product matrix must be a two-dimensional Q4_K or Q6_K tensor of the shape the config implies,
 * with rows in whole 256-value super-blocks. The embedding must have the hidden size as its first
 * dimension, and every norm and present bias must hold the expected number of values. Each tensor
 * is found by a linear scan by name.
 */
#include "kestrune_core/src/model/quantized_road_checks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/checked.h"

namespace kestrune::core {

namespace {

// Values per quantized super-block; a row length that is not a multiple is refused.
constexpr std::uint64_t kSuperBlock = 256;

// [rows, row length] as the matrix product reads it (the file's dimensions reversed).
bool is_product_matrix(const TensorInfo* t, std::uint64_t rows, std::uint64_t row_length) {
    if (t == nullptr || t->dims.size() != 2) return false;
    if (t->ggml_type != GgmlType::Q4K && t->ggml_type != GgmlType::Q6K) return false;
    // For example, a key weight with 8 key/value heads of 128 and hidden size 4096 must have file
    // dims [4096, 1024]. Its rows of 4096 values form 16 super-blocks.
    return t->dims[0] == row_length && t->dims[1] == rows && row_length % kSuperBlock == 0;
}

std::optional<std::uint64_t> element_count(const TensorInfo& t) {
    std::optional<std::uint64_t> n = 1;
    // An overflowing product gives nullopt, which never equals a count, so such a tensor is
    // refused. A tensor with no dims counts as 1 value.
    for (const std::uint64_t d : t.dims) n = checked_mul(n, d);
    return n;
}

bool holds_values(const TensorInfo* t, std::uint64_t count) {
    return t != nullptr && element_count(*t) == count;
}

// An absent bias is fine; a present one must hold `count` values.
bool optional_holds_values(const TensorInfo* t, std::uint64_t count) { return t == nullptr || holds_values(t, count); }

}  // namespace

const TensorInfo* find_tensor(const std::vector<TensorInfo>& tensors, std::string_view name) {
    // With duplicate names, the first entry wins.
    const auto it = std::find_if(tensors.begin(), tensors.end(), [&](const TensorInfo& t) { return t.name == name; });
    return it == tensors.end() ? nullptr : &*it;
}

const char* output_matrix_name(const std::vector<TensorInfo>& tensors) {
    // Without a separate output matrix, the embedding matrix is the one checked as the output
    // product.
    return find_tensor(tensors, "output.weight") != nullptr ? "output.weight" : "token_embd.weight";
}

bool admits_quantized_road(const ModelConfig& config, const std::vector<TensorInfo>& tensors) {
    const std::uint64_t hidden = config.hidden_size, ff = config.intermediate_size, vocab = config.vocab_size;
    const auto q_rows = checked_mul(config.num_attention_heads, config.head_dim);
    const auto kv_rows = checked_mul(config.num_kv_heads, config.head_dim);
    // A head count times head size that overflows refuses the road.
    if (!q_rows || !kv_rows) return false;
    // A llama model with an odd head size is refused.
    if (config.architecture == "llama" && config.head_dim % 2 != 0) return false;

    const TensorInfo* embedding = find_tensor(tensors, "token_embd.weight");
    // Only the embedding's rank and first dimension are checked, not its type.
    if (embedding == nullptr || embedding->dims.size() != 2 || embedding->dims[0] != hidden) return false;
    if (!is_product_matrix(find_tensor(tensors, output_matrix_name(tensors)), vocab, hidden)) return false;
    if (!holds_values(find_tensor(tensors, "output_norm.weight"), hidden)) return false;

    // With zero layers the loop is skipped and only the embedding, output and final norm are
    // checked.
    for (std::size_t layer = 0; layer < config.num_layers; ++layer) {
        const std::string prefix = "blk." + std::to_string(layer) + ".";
        const auto tensor = [&](const char* name) { return find_tensor(tensors, prefix + name); };
        const bool matrices = is_product_matrix(tensor("attn_q.weight"), *q_rows, hidden) &&
                              is_product_matrix(tensor("attn_k.weight"), *kv_rows, hidden) &&
                              is_product_matrix(tensor("attn_v.weight"), *kv_rows, hidden) &&
                              is_product_matrix(tensor("attn_output.weight"), hidden, *q_rows) &&
                              is_product_matrix(tensor("ffn_gate.weight"), ff, hidden) &&
                              is_product_matrix(tensor("ffn_up.weight"), ff, hidden) &&
                              is_product_matrix(tensor("ffn_down.weight"), hidden, ff);
        const bool vectors = holds_values(tensor("attn_norm.weight"), hidden) &&
                             holds_values(tensor("ffn_norm.weight"), hidden) &&
                             optional_holds_values(tensor("attn_q.bias"), *q_rows) &&
                             optional_holds_values(tensor("attn_k.bias"), *kv_rows) &&
                             optional_holds_values(tensor("attn_v.bias"), *kv_rows);
        // A single failing matrix or vector in any layer refuses the whole file.
        if (!matrices || !vectors) return false;
    }
    return true;
}

}  // namespace kestrune::core
