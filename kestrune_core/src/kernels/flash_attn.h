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

// The launch steps shared by every kernel, with q, k, v and out as tensor arguments, the scalars
// seq_len, kv_len, causal (1 turns the mask on) and start_pos, and the compile-time values
// head_dim, n_heads and n_kv_heads. Failures of the runtime come back with its text.
Status<std::string> launch_flash_attention(KernelClient& client, Dim3 count, Dim3 workgroup_size, const TensorArg& q,
                                           const TensorArg& k, const TensorArg& v, const TensorArg& out,
                                           std::uint32_t seq_len, std::uint32_t kv_len, std::uint32_t causal,
                                           std::uint32_t start_pos, std::uint32_t head_dim, std::uint32_t n_heads,
                                           std::uint32_t n_kv_heads);

// A block of query rows against the filled part of a key/value cache.
struct FlashAttentionCall {
    std::uint64_t rows;       // query rows, at positions start_pos, start_pos + 1, ...
    std::uint64_t kv_len;     // cache positions attended over
    std::uint64_t start_pos;
    std::uint64_t head_dim;
    std::uint64_t n_heads;
    std::uint64_t n_kv_heads;
};

// The causal attention of `q` ([rows, n_heads * head_dim]) over `k` and `v` ([kv_len,
// n_kv_heads * head_dim]) on `client`: the three uploaded, an empty output, one launch of
// workgroups (n_heads, rows, 1) of (head_dim, 1, 1) threads, and the output read back.
Result<std::vector<float>, std::string> flash_attention(KernelClient& client, std::span<const float> q,
                                                        std::span<const float> k, std::span<const float> v,
                                                        const FlashAttentionCall& call);

}  // namespace kestrune::kernels
