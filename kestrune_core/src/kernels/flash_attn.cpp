#include "kestrune_core/src/kernels/flash_attn.h"

#include <memory>

namespace kestrune::kernels {

namespace {

// A count or product of counts as a 32-bit kernel value; the runtime refuses those not below 2^31.
Result<std::uint32_t, std::string> value32(const char* what, std::uint64_t value) {
    if (value > UINT32_MAX) return err("flash_attention_kernel: " + std::string(what) + " " + std::to_string(value) +
                                       " does not fit in 32 bits");
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Status<std::string> launch_flash_attention(KernelClient& client, Dim3 count, Dim3 workgroup_size, const TensorArg& q,
                                           const TensorArg& k, const TensorArg& v, const TensorArg& out,
                                           std::uint32_t seq_len, std::uint32_t kv_len, std::uint32_t causal,
                                           std::uint32_t start_pos, std::uint32_t head_dim, std::uint32_t n_heads,
                                           std::uint32_t n_kv_heads) {
    const TensorArg tensors[] = {q, k, v, out};
    const std::uint32_t scalars[] = {seq_len, kv_len, causal, start_pos};
    const std::uint32_t values[] = {head_dim, n_heads, n_kv_heads};
    return launch(client, Kernel::FlashAttention, count, workgroup_size, tensors, scalars, values);
}

Result<std::vector<float>, std::string> flash_attention(KernelClient& client, std::span<const float> q,
                                                        std::span<const float> k, std::span<const float> v,
                                                        const FlashAttentionCall& call) {
    auto rows = value32("rows", call.rows);
    auto kv_len = value32("kv_len", call.kv_len);
    auto start_pos = value32("start_pos", call.start_pos);
    auto head_dim = value32("head_dim", call.head_dim);
    auto n_heads = value32("n_heads", call.n_heads);
    auto n_kv_heads = value32("n_kv_heads", call.n_kv_heads);
    for (const auto* r : {&rows, &kv_len, &start_pos, &head_dim, &n_heads, &n_kv_heads}) {
        if (!*r) return err(r->error());
    }
    // Both widths stay below 2^64: each factor fits in 32 bits.
    const std::uint64_t q_width = std::uint64_t{*n_heads} * *head_dim;
    const std::uint64_t kv_width = std::uint64_t{*n_kv_heads} * *head_dim;
    if (q_width != 0 && call.rows > UINT64_MAX / 4 / q_width) {
        return err(std::string("flash_attention_kernel: the output size overflows"));
    }
    auto k_buffer = client.create(k);
    if (!k_buffer) return err(std::move(k_buffer).error());
    auto v_buffer = client.create(v);
    if (!v_buffer) return err(std::move(v_buffer).error());
    const TensorArg k_arg = contiguous(**k_buffer, {call.kv_len, kv_width});
    const TensorArg v_arg = contiguous(**v_buffer, {call.kv_len, kv_width});
    // Query rows go in grid y, so a block of more rows than the device allows there launches in
    // runs, each with its own rows of q and out and its rows' first position.
    const std::uint64_t per_launch = client.max_workgroups_y();
    if (per_launch == 0) return err(std::string("flash_attention_kernel: the device allows no workgroups in y"));
    std::vector<float> out;
    std::uint64_t first = 0;
    do {
        const std::uint64_t run = std::min(per_launch, call.rows - first);
        auto run_start = value32("start_pos", call.start_pos + first);
        if (!run_start) return err(run_start.error());
        // Rows past the end of a short q read as zeros, as reads past a tensor's buffer do.
        const std::uint64_t q_first = std::min<std::uint64_t>(first * q_width, q.size());
        auto q_buffer = client.create(q.subspan(q_first, std::min<std::uint64_t>(run * q_width, q.size() - q_first)));
        if (!q_buffer) return err(std::move(q_buffer).error());
        auto out_buffer = client.empty(run * q_width * 4);
        if (!out_buffer) return err(std::move(out_buffer).error());
        const TensorArg q_arg = contiguous(**q_buffer, {run, q_width});
        const TensorArg out_arg = contiguous(**out_buffer, {run, q_width});
        const auto rows32 = static_cast<std::uint32_t>(run);
        if (auto ok = launch_flash_attention(client, {*n_heads, rows32, 1}, {*head_dim, 1, 1}, q_arg, k_arg, v_arg,
                                             out_arg, rows32, *kv_len, 1, *run_start, *head_dim, *n_heads, *n_kv_heads);
            !ok) {
            return err(ok.error());
        }
        auto part = client.read(**out_buffer);
        if (!part) return err(std::move(part).error());
        if (out.empty()) {
            out = std::move(part).value();
        } else {
            out.insert(out.end(), part->begin(), part->end());
        }
        first += run;
    } while (first < call.rows);
    return out;
}

}  // namespace kestrune::kernels
