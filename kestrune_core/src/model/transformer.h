// The model of the 32-bit road: every weight a host float, each layer's norms, projections,
// rotation and SiLU product through one ComputeBackend; attention and the logits on the host.
// Built once per load and then only read, by any number of generation calls at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/compute/backend.h"
#include "kestrune_core/src/kv_cache.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/model/weights.h"
#include "kestrune_core/src/prefix_cache/prompt_store.h"
#include "kestrune_core/src/rope.h"

namespace kestrune::core {

class Transformer {
public:
    // Chooses the compute backend (GPU probes, then the CPU). Sizes nothing from the context
    // length: the rotary tables are built when forward first needs them.
    static Transformer build(ModelConfig config, ModelWeights weights, ModelFingerprint fingerprint = {});
    Transformer(ModelConfig config, ModelWeights weights, std::unique_ptr<ComputeBackend> backend,
                ModelFingerprint fingerprint = {});

    // Which positions' logits a forward pass computes: generation reads only the last one, and
    // the output head (final norm and vocabulary product) is a large part of a prompt's work.
    enum class Logits { EveryPosition, LastPosition };

    // Runs len(tokens) consecutive tokens, the first at the caches' common len; appends their
    // positions to every layer's cache and returns the logits [len(tokens), vocab_size], or
    // [1, vocab_size] for the last position alone (none for no tokens).
    Result<Tensor, CallError> forward(std::span<const std::uint32_t> tokens, std::vector<KvCache>& caches,
                                      Logits logits = Logits::EveryPosition) const;
    // forward's last logits row: the scores of the token that follows the last one given, with
    // the output head computed for that position alone.
    Result<std::vector<float>, CallError> forward_last_row(std::span<const std::uint32_t> tokens,
                                                           std::vector<KvCache>& caches) const;

    const ModelConfig& config() const { return config_; }
    const ModelWeights& weights() const { return weights_; }
    const std::string& backend_name() const { return backend_name_; }
    const ComputeBackend& backend() const { return *backend_; }
    const ModelFingerprint& fingerprint() const { return fingerprint_; }
    // The weight-size estimate in bytes (biases not counted); the model records no KV cache.
    std::uint64_t memory_total() const { return memory_total_; }
    std::uint64_t memory_weights() const { return memory_weights_; }
    std::uint64_t memory_kv_cache() const { return memory_kv_cache_; }

private:
    Status<CallError> layer(std::size_t index, Tensor& h, KvCache& cache, std::size_t start_pos,
                            const RopeTables& rope) const;

    ModelConfig config_;
    ModelWeights weights_;
    GrowingRopeTables rope_;  // grown by forward as positions are reached
    std::string backend_name_;
    std::uint64_t memory_total_;
    std::uint64_t memory_weights_;
    std::uint64_t memory_kv_cache_ = 0;
    std::unique_ptr<ComputeBackend> backend_;
    ModelFingerprint fingerprint_;
};

// 4 x (2·V·H + H + L·H·(2·H + 2·KV + 3·I + 2)) bytes, in wrapping 64-bit arithmetic.
std::uint64_t weight_size_estimate(const ModelConfig& config);

}  // namespace kestrune::core
