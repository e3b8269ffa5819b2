// Host causal attention with grouped key/value heads.
#pragma once

#include <cstddef>
#include <span>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

struct AttentionParams {
    std::size_t n_heads;
    std::size_t n_kv_heads;
    std::size_t head_dim;
    std::size_t seq_len;    // query positions
    std::size_t kv_len;     // key positions attended over
    std::size_t start_pos;  // position of the first query
    bool causal;
};

// Queries laid out [seq_len][n_heads][head_dim]; keys and values [kv_len][n_kv_heads][head_dim].
// Query head h reads KV head h / (n_heads / n_kv_heads). Returns [seq_len, n_heads * head_dim].
// Each score is a dot product summed in index order, times 1/sqrt(head_dim); each output value
// a weighted sum over key positions in position order.
Result<Tensor, CallError> attention_f32(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                        const AttentionParams& p);

}  // namespace kestrune::core
