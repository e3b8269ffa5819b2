// The quantized pass's flash-attention attempt on its host-cache route: attention of a block of
// query rows over the host KV cache on CUDA device 0's kernel runtime client. Any failure (client,
// buffers, compilation, launch, read-back, or an exception) writes one line "kestrune: flash
// attention: {message}" to standard error and leaves the caller to attend on the host.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kestrune_core/src/attention.h"

namespace kestrune::core {

// Whether the attempt is made for this head size: only 64, 96 and 128 have tuned variants.
bool flash_attention_head_size(std::size_t head_dim);

// The [seq_len, n_heads * head_dim] result, or nothing after a reported failure. Causal; p's
// kv_len and start_pos as for attention_f32.
std::optional<std::vector<float>> try_flash_attention(std::span<const float> q, std::span<const float> keys,
                                                      std::span<const float> values, const AttentionParams& p) noexcept;

}  // namespace kestrune::core
