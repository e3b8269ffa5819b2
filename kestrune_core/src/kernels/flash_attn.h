// flash_attention_kernel (flash_attn.kernel) on the CUDA runtime: causal scaled dot-product
// attention with grouped KV heads and a running softmax, one workgroup per (query head, query
// row) and one thread per element of the head.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/kernels/runtime.h"

namespace kestrune::kernels {

// A block of query rows against the filled part of a key/value cache.
struct FlashAttentionCall {
    std::uint64_t rows;       // query rows, at positions start_pos, start_pos + 1, ...
    std::uint64_t kv_len;     // cache positions attended over
    std::uint64_t start_pos;
    std::uint64_t head_dim;
    std::uint64_t n_heads;
    std::uint64_t n_kv_heads;
};

// One causal launch of flash_attention_kernel over `call`: q, k, v and out as tensor arguments,
// the scalars seq_len (rows), kv_len, causal (1) and start_pos, the compile-time values head_dim,
// n_heads and n_kv_heads, and workgroups (n_heads, rows, 1) of (head_dim, 1, 1) threads. Every
// value of `call` fits in 32 bits (flash_attention checks them). Failures of the runtime come back
// with its text.
Status<std::string> launch_flash_attention(KernelClient& client, const TensorArg& q, const TensorArg& k,
                                           const TensorArg& v, const TensorArg& out, const FlashAttentionCall& call);

// The causal attention of `q` ([rows, n_heads * head_dim]) over `k` and `v` ([kv_len,
// n_kv_heads * head_dim]) on `client`: the three uploaded, an empty output, one launch of
// workgroups (n_heads, rows, 1) of (head_dim, 1, 1) threads, and the output read back.
Result<std::vector<float>, std::string> flash_attention(KernelClient& client, std::span<const float> q,
                                                        std::span<const float> k, std::span<const float> v,
                                                        const FlashAttentionCall& call);

}  // namespace kestrune::kernels
