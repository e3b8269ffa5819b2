/*
 * Runs the 32-bit model. forward gathers embedding rows for the tokens, makes sure the rotary
 * tables cover the positions the call reaches, and passes the hidden rows through layer once per
 * layer with that layer's KV cache. Each layer normalizes, projects, rotates, appends to its
 * cache, attends and adds the result back, then does the same for the gated feed-forward. After
 * the last layer the rows are optionally cut to the last one, normalized and multiplied by the
 * output matrix on the host.
 */
#include "kestrune_core/src/model/transformer.h"

#include <new>
#include <utility>

#include "common/checked.h"
#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/compute/probe.h"

namespace kestrune::core {

namespace {

// Prefixes the step, e.g. "logits projection: ...".
CallError tensor_failure(const char* step, const TensorError& e) { return internal_error(std::string(step) + ": " + e.debug()); }

// Adds an optional bias; a failure names the step ("q bias", ...).
Status<CallError> add_bias(Tensor& x, const std::optional<Tensor>& bias, const char* step) {
    if (!bias) return {};
    if (auto ok = x.add_broadcast(*bias); !ok) return err(tensor_failure(step, ok.error()));
    return {};
}

// Drops every row of a [n, width] tensor but the last (an empty one stays empty).
void keep_last_row(Tensor& t) {
    // Only a two-dimensional tensor of more than one row changes; e.g. [5, 32000] keeps its last
    // 32000 values and becomes [1, 32000].
    if (t.shape.size() != 2 || t.shape[0] <= 1) return;
    const std::size_t width = t.shape[1];
    t.data.erase(t.data.begin(), t.data.end() - static_cast<std::ptrdiff_t>(width));
    t.shape[0] = 1;
}

}  // namespace

std::uint64_t weight_size_estimate(const ModelConfig& c) {
    // Example: H=2, V=3, L=1, I=4, KV=2 gives 4 x (12 + 2 x (22 + 1)) = 232 bytes. The 2·H·H term
    // counts the query and output matrices as H x H, and the 2 per layer counts the two norms.
    const std::uint64_t h = c.hidden_size, v = c.vocab_size, l = c.num_layers, i = c.intermediate_size;
    const std::uint64_t kv = c.num_kv_heads * c.head_dim;
    return 4 * (2 * h * v + h * (l * (2 * h + 2 * kv + 3 * i + 2) + 1));
}

Transformer Transformer::build(ModelConfig config, ModelWeights weights, ModelFingerprint fingerprint) {
    return Transformer(std::move(config), std::move(weights), choose_compute_backend(), fingerprint);
}

// Members initialize in declaration order: rope_ reads config_ after config moved into it,
// backend_name_ reads the parameter before it moves into backend_, and memory_weights_ copies
// memory_total_, which is declared before it. Reordering the members would break these.
Transformer::Transformer(ModelConfig config, ModelWeights weights, std::unique_ptr<ComputeBackend> backend,
                         ModelFingerprint fingerprint)
    : config_(std::move(config)),
      weights_(std::move(weights)),
      rope_(config_.head_dim, config_.max_seq_len, config_.rope_freq_base),
      backend_name_(backend->name()),
      memory_total_(weight_size_estimate(config_)),
      memory_weights_(memory_total_),
      backend_(std::move(backend)),
      fingerprint_(fingerprint) {}

Result<Tensor, CallError> Transformer::forward(std::span<const std::uint32_t> tokens, std::vector<KvCache>& caches,
                                               Logits logits_wanted) const {
    // Layer i uses caches[i]; caches beyond the layer count are left alone.
    if (caches.empty()) return err(internal_error("forward: no KV caches (index out of range)"));
    if (caches.size() < weights_.layers.size()) {
        return err(internal_error("forward: " + std::to_string(caches.size()) + " KV caches for " +
                                  std::to_string(weights_.layers.size()) + " layers (index out of range)"));
    }
    // The first cache's length gives the first new position: 10 cached positions plus 3 tokens run
    // positions 10, 11 and 12.
    const std::size_t start_pos = caches.front().len();
    auto h = Tensor::gather_rows(weights_.token_embd, tokens);
    if (!h) return err(tensor_failure("embedding gather", h.error()));

    // Positions beyond the context stay beyond the tables: the rotation then names them.
    const auto positions = checked_add(start_pos, tokens.size());
    std::shared_ptr<const RopeTables> rope;
    try {
        // An overflowing end asks for SIZE_MAX positions instead of a wrapped small count.
        rope = rope_.covering(positions.value_or(SIZE_MAX));
    } catch (const std::bad_alloc&) {
        return err(out_of_memory("not enough memory for the rotary tables"));
    }
    for (std::size_t i = 0; i < weights_.layers.size(); ++i) KESTRUNE_TRY(layer(i, *h, caches[i], start_pos, *rope));

    // Cutting before the final norm runs the norm and the vocabulary product on one row instead of
    // n.
    if (logits_wanted == Logits::LastPosition) keep_last_row(*h);
    KESTRUNE_TRY_ASSIGN(const Tensor x, backend_->rmsnorm(*h, weights_.output_norm, config_.rms_norm_eps));
    // On the host whatever the backend: the largest product of a step.
    auto logits = product(x, weights_.output);
    if (!logits) return err(tensor_failure("logits projection", logits.error()));
    return std::move(logits).value();
}

Result<std::vector<float>, CallError> Transformer::forward_last_row(std::span<const std::uint32_t> tokens,
                                                                   std::vector<KvCache>& caches) const {
    KESTRUNE_TRY_ASSIGN(const Tensor logits, forward(tokens, caches, Logits::LastPosition));
    // No tokens leave zero rows, which is reported here instead of reading before the data.
    if (logits.shape.size() != 2 || logits.shape[0] == 0) {
        return err(internal_error("forward returned no logits row (index out of range)"));
    }
    const std::size_t width = logits.shape[1];
    return std::vector<float>(logits.data.end() - static_cast<std::ptrdiff_t>(width), logits.data.end());
}

Status<CallError> Transformer::layer(std::size_t index, Tensor& h, KvCache& cache, std::size_t start_pos,
                                     const RopeTables& rope) const {
    const LayerWeights& w = weights_.layers[index];
    const ComputeBackend& be = *backend_;
    const float eps = config_.rms_norm_eps;
    const std::size_t n = h.shape.empty() ? 0 : h.shape[0];

    // Attention block.
    KESTRUNE_TRY_ASSIGN(Tensor x, be.rmsnorm(h, w.attn_norm, eps));
    KESTRUNE_TRY_ASSIGN(Tensor q, be.matmul(x, w.wq));
    KESTRUNE_TRY_ASSIGN(Tensor k, be.matmul(x, w.wk));
    KESTRUNE_TRY_ASSIGN(Tensor v, be.matmul(x, w.wv));
    KESTRUNE_TRY(add_bias(q, w.bq, "q bias"));
    KESTRUNE_TRY(add_bias(k, w.bk, "k bias"));
    KESTRUNE_TRY(add_bias(v, w.bv, "v bias"));
    KESTRUNE_TRY(be.rope(q, k, rope.cos, rope.sin, config_.num_attention_heads, config_.num_kv_heads,
                         config_.head_dim, start_pos));
    // Keys and values enter the cache before attention, so each new position attends to itself and
    // to every earlier one; cache.len() is then start_pos + n.
    KESTRUNE_TRY(cache.append(k.data, v.data, n));
    KESTRUNE_TRY_ASSIGN(Tensor a, attention_f32(q.data, cache.keys(), cache.values(),
                                                {config_.num_attention_heads, config_.num_kv_heads, config_.head_dim,
                                                 n, cache.len(), start_pos, true}));
    KESTRUNE_TRY_ASSIGN(Tensor o, be.matmul(a, w.wo));
    // Residual: the attention output is added into the hidden rows in place.
    if (auto ok = h.add_broadcast(o); !ok) return err(tensor_failure("attn residual", ok.error()));

    // Feed-forward block.
    KESTRUNE_TRY_ASSIGN(x, be.rmsnorm(h, w.ffn_norm, eps));
    KESTRUNE_TRY_ASSIGN(Tensor gate, be.matmul(x, w.w_gate));
    KESTRUNE_TRY_ASSIGN(Tensor up, be.matmul(x, w.w_up));
    // The product is written into gate, which then feeds the down projection.
    KESTRUNE_TRY(be.silu_mul(gate, up));
    KESTRUNE_TRY_ASSIGN(Tensor down, be.matmul(gate, w.w_down));
    if (auto ok = h.add_broadcast(down); !ok) return err(tensor_failure("ffn residual", ok.error()));
    return {};
}

}  // namespace kestrune::core
