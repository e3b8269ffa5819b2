// The quantized model's forward pass: the hidden state stays on the device from the embedding
// rows to the logits; attention takes one of three routes (single-token kernel over the GPU
// KV cache, multi-token kernel over it, or host attention over the host cache).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/gpu_kv_cache.h"
#include "kestrune_core/src/kv_cache.h"
#include "kestrune_core/src/model/quantized_transformer.h"
#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

// The caches of one generation call: a host cache per block, and a GPU cache per block or none.
struct InferenceSession {
    std::vector<KvCache> host;
    std::vector<GpuKvCache> gpu;

    bool use_gpu_kv() const { return !gpu.empty(); }
};

// The logits [n, V] of the ids, each cache n positions longer. A failing step ends the pass with
// an Internal error "{step}: {error's debug form}". A pass over two or more ids writes one
// timing line to standard error.
Result<Tensor, CallError> quantized_forward(const QuantizedTransformer& model, std::span<const std::uint32_t> ids,
                                            InferenceSession& session);

// The timing line of a pass over n ids, durations in whole milliseconds.
std::string forward_timing_line(std::size_t n, std::uint64_t total_ms, std::uint64_t matmul_ms,
                                std::uint64_t attn_ms, std::uint64_t elem_ms);

}  // namespace kestrune::core
