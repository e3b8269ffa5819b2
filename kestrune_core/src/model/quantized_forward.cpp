/*
 * Runs one forward pass of the quantized model over n ids. quantized_forward first checks the
 * caches and the position range and fetches rotation tables that cover every position. A Pass then
 * gathers the embedding rows, uploads them, and runs each block on the device, ending with the
 * final norm, the output projection and a download of the logits. Inside a block, attention takes
 * one of three routes depending on whether GPU caches exist and whether n is 1. A PartClock
 * charges elapsed time to products, attention or element-wise work, and a pass over two or more
 * ids prints these totals.
 */
#include "kestrune_core/src/model/quantized_forward.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/debug_text.h"
#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/model/flash_attention_attempt.h"

namespace kestrune::core {

namespace {

using Clock = std::chrono::steady_clock;

// A failed step ends the pass with its name and the error's debug form.
template <class T>
Result<T, CallError> step(const char* name, Result<T, GpuBackendError> result) {
    // Wraps a backend result so that its failure becomes an Internal error whose text starts with
    // the step's name.
    if (!result) return err(internal_error(std::string(name) + ": " + result.error().debug()));
    return std::move(result).value();
}

Status<CallError> step(const char* name, Status<GpuBackendError> status) {
    if (!status) return err(internal_error(std::string(name) + ": " + status.error().debug()));
    return {};
}

// Truncates toward zero, so 1.9 ms counts as 1.
std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Time spent in the parts of a block (products, attention, element-wise steps), summed over the
// blocks: each switch charges the time since the last one to the part that was running.
class PartClock {
public:
    // Charges the time since the previous switch to whichever part was running, then starts
    // `part`. For example, charge_to(&elem_) at 0 ms followed by charge_to(&matmul_) at 5 ms adds
    // 5 ms to elem_. The first call finds nothing running, so its unset since_ is never read.
    void charge_to(Clock::duration* part) {
        const auto now = Clock::now();
        if (running_ != nullptr) *running_ += now - since_;
        running_ = part;
        since_ = now;
    }
    // Charges the running part and leaves nothing running, so the gap until the next block's first
    // switch is charged to no part.
    void stop() { charge_to(nullptr); }

private:
    Clock::duration* running_ = nullptr;
    Clock::time_point since_;
};

class Pass {
public:
    Pass(const QuantizedTransformer& model, InferenceSession& session, std::size_t n, std::size_t start_pos,
         std::shared_ptr<const UploadedRopeTables> rope)
        : model_(model),
          backend_(model.backend()),
          c_(model.config()),
          session_(session),
          n_(n),
          start_pos_(start_pos),
          rope_(std::move(rope)),
          shape_{c_.num_attention_heads, c_.num_kv_heads, c_.head_dim} {}

    // The hidden state moves through the blocks in layer order, and each block's output replaces
    // x.
    Result<Tensor, CallError> run(std::span<const std::uint32_t> ids) {
        auto rows = Tensor::gather_rows(model_.weights().token_embd, ids);
        if (!rows) return err(internal_error("embedding gather: " + rows.error().debug()));
        KESTRUNE_TRY_ASSIGN(DeviceBuffer x, step("upload hidden", backend_.upload(rows->data)));
        for (std::size_t b = 0; b < model_.weights().layers.size(); ++b) {
            KESTRUNE_TRY_ASSIGN(x, block(b, std::move(x)));
        }
        const std::uint64_t hidden = c_.hidden_size, vocab = c_.vocab_size;
        KESTRUNE_TRY_ASSIGN(DeviceBuffer y, step("final norm", backend_.rmsnorm(x, model_.weights().output_norm, n_,
                                                                               hidden, c_.rms_norm_eps)));
        KESTRUNE_TRY_ASSIGN(DeviceBuffer logits, step("logits", backend_.matmul(y, model_.weights().output, n_, hidden)));
        KESTRUNE_TRY_ASSIGN(std::vector<float> values, step("download logits", backend_.download(logits)));
        // Keeps exactly n*vocab values: a longer download is trimmed, and a shorter one is padded
        // with zeros.
        values.resize(n_ * vocab);
        return Tensor{std::move(values), {n_, vocab}};
    }

    std::uint64_t matmul_ms() const { return whole_ms(matmul_); }
    std::uint64_t attn_ms() const { return whole_ms(attn_); }
    std::uint64_t elem_ms() const { return whole_ms(elem_); }

private:
    // One pre-norm block. Norm, q/k/v products, bias and rotation, attention, output product and
    // residual come first, then norm, the gate and up products, silu_mul, the down product and a
    // second residual. Each switch of the clock marks which part the following steps are charged
    // to.
    Result<DeviceBuffer, CallError> block(std::size_t b, DeviceBuffer x) {
        const QuantizedLayerWeights& w = model_.weights().layers[b];
        const std::uint64_t hidden = c_.hidden_size, h = shape_.heads, g = shape_.kv_heads, d = shape_.head_dim;
        parts_.charge_to(&elem_);
        KESTRUNE_TRY_ASSIGN(DeviceBuffer y, step("attn norm", backend_.rmsnorm(x, w.attn_norm, n_, hidden, c_.rms_norm_eps)));
        parts_.charge_to(&matmul_);
        KESTRUNE_TRY_ASSIGN(DeviceBuffer q, step("q proj", backend_.matmul(y, w.wq, n_, hidden)));
        KESTRUNE_TRY_ASSIGN(DeviceBuffer k, step("k proj", backend_.matmul(y, w.wk, n_, hidden)));
        KESTRUNE_TRY_ASSIGN(DeviceBuffer v, step("v proj", backend_.matmul(y, w.wv, n_, hidden)));
        parts_.charge_to(&attn_);
        // q is rotated over all h attention heads, and k over only the g key/value heads.
        KESTRUNE_TRY(bias_and_rope(q, w.q_bias, h, "q bias", "q rope"));
        KESTRUNE_TRY(bias_and_rope(k, w.k_bias, g, "k bias", "k rope"));
        // A value bias yields a new buffer that replaces v.
        if (w.v_bias) {
            KESTRUNE_TRY_ASSIGN(v, value_bias(v, *w.v_bias, g * d));
        }
        std::optional<DeviceBuffer> a;
        // One id with GPU caches takes the single-token kernel, several ids with GPU caches take
        // the multi-token path, and no GPU caches means host attention.
        if (n_ == 1 && session_.use_gpu_kv()) {
            KESTRUNE_TRY_ASSIGN(a, single_token_attention(b, q, k, v));
        } else if (session_.use_gpu_kv()) {
            KESTRUNE_TRY_ASSIGN(a, multi_token_attention(b, q, k, v));
        } else {
            KESTRUNE_TRY_ASSIGN(a, host_attention(b, q, k, v));
        }
        parts_.charge_to(&matmul_);
        KESTRUNE_TRY_ASSIGN(DeviceBuffer o, step("attn output proj", backend_.matmul(*a, w.wo, n_, h * d)));
        parts_.charge_to(&elem_);
        KESTRUNE_TRY_ASSIGN(x, step("attn residual", backend_.vadd(x, o, n_ * hidden)));
        KESTRUNE_TRY_ASSIGN(y, step("ffn norm", backend_.rmsnorm(x, w.ffn_norm, n_, hidden, c_.rms_norm_eps)));
        // The feed-forward width comes from the gate matrix's first dimension, so an empty shape
        // has to be rejected before it is indexed.
        if (w.w_gate.shape.empty()) return err(internal_error("ffn gate: w_gate has an empty shape"));
        const std::uint64_t ff = w.w_gate.shape[0];
        parts_.charge_to(&matmul_);
        KESTRUNE_TRY_ASSIGN(DeviceBuffer gate, step("ffn gate", backend_.matmul(y, w.w_gate, n_, hidden)));
        KESTRUNE_TRY_ASSIGN(DeviceBuffer up, step("ffn up", backend_.matmul(y, w.w_up, n_, hidden)));
        parts_.charge_to(&elem_);
        KESTRUNE_TRY(step("silu mul", backend_.silu_mul(gate, up, n_ * ff)));
        parts_.charge_to(&matmul_);
        // The down product multiplies gate, so it relies on silu_mul leaving its result in gate.
        KESTRUNE_TRY_ASSIGN(DeviceBuffer down, step("ffn down", backend_.matmul(gate, w.w_down, n_, ff)));
        parts_.charge_to(&elem_);
        auto next = step("ffn residual", backend_.vadd(x, down, n_ * hidden));
        // Stops the clock before the residual's result is checked, so the last element-wise step
        // is charged to elem_ even when it fails.
        parts_.stop();
        return next;
    }

    // Bias (when present) and rotation of q or k in place; a failing fused kernel falls back to
    // the two separate ones. A head of one value has no pair to rotate: nothing is launched for
    // it (the rotation kernels would get a grid of 0, which the driver rejects). The fused kernel
    // visits only the rotated pairs, so heads of an odd size, whose last value is not rotated,
    // take the separate kernels.
    Status<CallError> bias_and_rope(DeviceBuffer& t, const std::optional<DeviceBuffer>& bias, std::uint64_t heads,
                                    const char* bias_step, const char* rope_step) {
        // For example, a head size of 1 gets only the bias, 5 gets a separate bias_add and then
        // rope, and 64 tries the fused kernel first. When the fused kernel reports failure, the
        // separate bias and rotation steps follow.
        const std::uint64_t d = shape_.head_dim;
        const bool rotates = d >= 2;
        const bool fused_fits = rotates && d % 2 == 0;
        if (bias) {
            if (fused_fits && backend_.fused_bias_rope(t, *bias, rope_->cos, rope_->sin, n_, heads, d, start_pos_).ok()) {
                return {};
            }
            KESTRUNE_TRY(step(bias_step, backend_.bias_add(t, *bias, n_, heads * d)));
        }
        // Reached both without a bias and after a separate bias_add.
        if (!rotates) return {};
        return step(rope_step, backend_.rope(t, rope_->cos, rope_->sin, n_, heads, d, start_pos_));
    }

    // Adding a zeroed buffer produces a copy of v, and the bias is then added to that copy rather
    // than to v. Here width is g*d values per row.
    Result<DeviceBuffer, CallError> value_bias(const DeviceBuffer& v, const DeviceBuffer& bias, std::uint64_t width) {
        auto zeros = backend_.device().alloc_zeroed(n_ * width * sizeof(float));
        if (!zeros) return err(internal_error("v zeros: " + debug_quoted(zeros.error().text)));
        KESTRUNE_TRY_ASSIGN(DeviceBuffer copy, step("v copy", backend_.vadd(v, *zeros, n_ * width)));
        KESTRUNE_TRY(step("v bias add", backend_.bias_add(copy, bias, n_, width)));
        return copy;
    }

    // A buffer of `values` floats, zero-filled; allocation failure is reported under `name`.
    Result<DeviceBuffer, CallError> zeroed_output(std::uint64_t values, const char* name) {
        auto out = backend_.device().alloc_zeroed(values * sizeof(float));
        if (!out) return err(internal_error(std::string(name) + ": " + GpuBackendError::driver(out.error()).debug()));
        return std::move(out).value();
    }

    // The new key and value go to both the GPU cache and the host cache, so the two lengths stay
    // equal. kv_len is read after the append and therefore includes this token. Threads follow
    // kv_len between 1 and 32, so 7 positions get 7 threads and 100 positions get 32.
    Result<DeviceBuffer, CallError> single_token_attention(std::size_t b, const DeviceBuffer& q, const DeviceBuffer& k,
                                                           const DeviceBuffer& v) {
        GpuKvCache& gpu = session_.gpu[b];
        KESTRUNE_TRY_ASSIGN(const std::vector<float> key, step("dl k for cache", backend_.download(k)));
        KESTRUNE_TRY_ASSIGN(const std::vector<float> value, step("dl v for cache", backend_.download(v)));
        KESTRUNE_TRY(step("gpu kv append", gpu.append(key, value)));
        KESTRUNE_TRY(session_.host[b].append(key, value, 1));
        const std::uint64_t kv_len = gpu.len();
        KESTRUNE_TRY_ASSIGN(DeviceBuffer out, zeroed_output(shape_.heads * shape_.head_dim, "gpu decode attention"));
        const auto threads = static_cast<unsigned>(std::clamp<std::uint64_t>(kv_len, 1, 32));
        KESTRUNE_TRY(step("gpu decode attention",
                          backend_.decode_attention(q, 0, gpu.k(), gpu.v(), out, shape_, kv_len, threads)));
        return out;
    }

    // The GPU cache receives the keys and values straight from the device. The host cache only has
    // its length advanced by n, so its contents for these positions are not written here.
    Result<DeviceBuffer, CallError> multi_token_attention(std::size_t b, const DeviceBuffer& q, const DeviceBuffer& k,
                                                          const DeviceBuffer& v) {
        GpuKvCache& gpu = session_.gpu[b];
        KESTRUNE_TRY(step("gpu kv append", gpu.append(k, v, n_)));
        KvCache& host = session_.host[b];
        KESTRUNE_TRY(host.set_len(host.len() + n_));
        const std::uint64_t row = shape_.heads * shape_.head_dim;
        KESTRUNE_TRY_ASSIGN(DeviceBuffer out, zeroed_output(n_ * row, "gpu prefill attention"));
        if (backend_.has_function("prefill_attn", "prefill_attention_f32")) {
            // The prefill kernel sees kv length start_pos+n, with the queries starting at
            // start_pos.
            KESTRUNE_TRY(step("gpu prefill attention", backend_.prefill_attention(q, gpu.k(), gpu.v(), out, shape_, n_,
                                                                                 start_pos_ + n_, start_pos_)));
            return out;
        }
        // One single-query launch per position, each within the device's default shared-memory
        // limit per block.
        const std::uint64_t per_thread = 4 * shape_.head_dim + 8;
        // With a head size of 128, per_thread is 520 bytes, which allows at most 49152/520 = 94
        // threads.
        const std::uint64_t most_threads = std::max<std::uint64_t>(1, kSharedBytesLimit / per_thread);
        KESTRUNE_TRY_ASSIGN(DeviceBuffer row_out, zeroed_output(row, "gpu prefill attention"));
        for (std::uint64_t i = 0; i < n_; ++i) {
            // Causal: query i sees itself and every earlier position. For example, with start_pos
            // 10, query 0 sees 11 positions.
            const std::uint64_t kv_len = start_pos_ + 1 + i;
            const auto threads =
                static_cast<unsigned>(std::min(std::clamp<std::uint64_t>(kv_len, 32, 256), most_threads));
            KESTRUNE_TRY(step("gpu prefill attention",
                              backend_.decode_attention(q, i, gpu.k(), gpu.v(), row_out, shape_, kv_len, threads)));
            // row_out is reused for every position, so each result is copied into its row of out
            // before the next launch overwrites it.
            KESTRUNE_TRY(step("gpu prefill attention", backend_.copy_into(out, row_out, i * row, row)));
        }
        return out;
    }

    Result<DeviceBuffer, CallError> host_attention(std::size_t b, const DeviceBuffer& q, const DeviceBuffer& k,
                                                   const DeviceBuffer& v) {
        KvCache& host = session_.host[b];
        KESTRUNE_TRY_ASSIGN(const std::vector<float> keys, step("dl k", backend_.download(k)));
        KESTRUNE_TRY_ASSIGN(const std::vector<float> values, step("dl v", backend_.download(v)));
        // The keys and values are appended before attention, so host.len() below already counts
        // the n new positions.
        KESTRUNE_TRY(host.append(keys, values, n_));
        KESTRUNE_TRY_ASSIGN(const std::vector<float> queries, step("dl q", backend_.download(q)));
        // The last flag sets causal masking, with queries placed from start_pos.
        const AttentionParams p{shape_.heads, shape_.kv_heads, shape_.head_dim, n_, host.len(), start_pos_, true};
        if (flash_attention_head_size(shape_.head_dim)) {
            // A failed attempt has said why on standard error; host attention answers instead.
            if (auto a = try_flash_attention(queries, host.keys(), host.values(), p)) {
                return step("upload attn", backend_.upload(*a));
            }
        }
        // Reached when the head size has no flash kernel or the flash attempt gave nothing.
        KESTRUNE_TRY_ASSIGN(const Tensor a, attention_f32(queries, host.keys(), host.values(), p));
        return step("upload attn", backend_.upload(a.data));
    }

    // 48 KiB of shared memory per block, the bound used in multi_token_attention.
    static constexpr std::uint64_t kSharedBytesLimit = 49152;

    const QuantizedTransformer& model_;
    QuantizedCudaBackend& backend_;
    const ModelConfig& c_;
    InferenceSession& session_;
    std::size_t n_;
    std::size_t start_pos_;
    std::shared_ptr<const UploadedRopeTables> rope_;
    AttentionShape shape_;
    // Totals across all blocks of the pass, filled only through parts_.
    Clock::duration matmul_{}, attn_{}, elem_{};
    PartClock parts_;
};

}  // namespace

// The per-token figure is total_ms divided by n; for example, n=4 and total 10 gives "2.5".
// std::to_chars writes no terminator, so the string ends at written.ptr.
std::string forward_timing_line(std::size_t n, std::uint64_t total_ms, std::uint64_t matmul_ms,
                                std::uint64_t attn_ms, std::uint64_t elem_ms) {
    // One decimal, with a point whatever decimal mark the host's locale sets.
    char per_token[64];
    const auto written = std::to_chars(per_token, per_token + sizeof per_token,
                                       static_cast<double>(total_ms) / static_cast<double>(n),
                                       std::chars_format::fixed, 1);
    const std::string per_token_ms(per_token, written.ptr);
    return "[CORE] forward() prefill: seq_len=" + std::to_string(n) + " total=" + std::to_string(total_ms) + "ms (" +
           per_token_ms + "ms/tok) | matmul=" + std::to_string(matmul_ms) + "ms attn=" + std::to_string(attn_ms) +
           "ms elem=" + std::to_string(elem_ms) + "ms\n";
}

Result<Tensor, CallError> quantized_forward(const QuantizedTransformer& model, std::span<const std::uint32_t> ids,
                                            InferenceSession& session) {
    const auto start = Clock::now();
    if (ids.empty()) return err(internal_error("forward: no token ids"));
    // Checking for an empty host list separately keeps front() below valid even for a model with
    // no layers.
    if (session.host.size() < model.weights().layers.size() || session.host.empty()) {
        return err(internal_error("forward: no KV caches (index out of range)"));
    }
    if (session.use_gpu_kv() && session.gpu.size() < model.weights().layers.size()) {
        return err(internal_error("forward: fewer GPU KV caches than layers (index out of range)"));
    }
    // The first host cache's length is taken as every layer's length and becomes the pass's first
    // position.
    const std::size_t start_pos = session.host.front().len();
    // Positions beyond the caches fail here, before the rotation would read beyond its tables.
    if (session.use_gpu_kv()) KESTRUNE_TRY(step("gpu kv append", session.gpu.front().room_for(ids.size())));
    const std::size_t positions = start_pos + ids.size();
    // For example, 100 cached positions plus 30 ids against a capacity of 128 is rejected with
    // "100 + 30 positions exceed its 128".
    if (positions > session.host.front().max_seq_len()) {
        return err(internal_error("KV cache full: " + std::to_string(start_pos) + " + " + std::to_string(ids.size()) +
                                  " positions exceed its " + std::to_string(session.host.front().max_seq_len())));
    }
    auto rope = model.rope_tables(positions);
    if (!rope) return err(internal_error("q rope: " + rope.error().debug()));
    // The tables must have a row for every position up to positions-1; fewer rows means the
    // context length is exceeded.
    if ((*rope)->rows < positions) {
        return err(internal_error("q rope: position " + std::to_string(positions - 1) + " is beyond the context length " +
                                  std::to_string(model.config().max_seq_len)));
    }
    Pass pass(model, session, ids.size(), start_pos, std::move(rope).value());
    KESTRUNE_TRY_ASSIGN(Tensor logits, pass.run(ids));
    // Single-id decode steps print nothing. The total covers the checks, the pass and the logits
    // download.
    if (ids.size() >= 2) {
        const std::string line = forward_timing_line(ids.size(), whole_ms(Clock::now() - start),
                                                     pass.matmul_ms(), pass.attn_ms(), pass.elem_ms());
        std::fputs(line.c_str(), stderr);
    }
    return logits;
}

}  // namespace kestrune::core
