#include "kestrune_core/src/kernels/flash_attn.h"

#include <memory>
#include <utility>

namespace kestrune::kernels {

namespace {

// A count or product of counts as a 32-bit kernel value; the runtime refuses those not below 2^31.
Result<std::uint32_t, std::string> value32(const char* what, std::uint64_t value) {
    if (value > UINT32_MAX) return err("flash_attention_kernel: " + std::string(what) + " " + std::to_string(value) +
                                       " does not fit in 32 bits");
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Status<std::string> launch_flash_attention(KernelClient& client, const TensorArg& q, const TensorArg& k,
                                           const TensorArg& v, const TensorArg& out, const FlashAttentionCall& call) {
    const auto u32 = [](std::uint64_t value) { return static_cast<std::uint32_t>(value); };
    const TensorArg tensors[] = {q, k, v, out};
    const std::uint32_t scalars[] = {u32(call.rows), u32(call.kv_len), 1, u32(call.start_pos)};
    const std::uint32_t values[] = {u32(call.head_dim), u32(call.n_heads), u32(call.n_kv_heads)};
    const Dim3 count{u32(call.n_heads), u32(call.rows), 1};
    const Dim3 workgroup_size{u32(call.head_dim), 1, 1};
    return launch_kernel(client, Kernel::FlashAttention, count, workgroup_size, tensors, scalars, values);
}

Result<std::vector<float>, std::string> flash_attention(KernelClient& client, std::span<const float> q,
                                                        std::span<const float> k, std::span<const float> v,
                                                        const FlashAttentionCall& call) {
    const std::pair<const char*, std::uint64_t> values[] = {
        {"rows", call.rows},         {"kv_len", call.kv_len},   {"start_pos", call.start_pos},
        {"head_dim", call.head_dim}, {"n_heads", call.n_heads}, {"n_kv_heads", call.n_kv_heads}};
    for (const auto& [what, value] : values) KESTRUNE_TRY(value32(what, value));
    // Both widths stay below 2^64: each factor fits in 32 bits.
    const std::uint64_t q_width = call.n_heads * call.head_dim;
    const std::uint64_t kv_width = call.n_kv_heads * call.head_dim;
    if (q_width != 0 && call.rows > UINT64_MAX / 4 / q_width) {
        return err(std::string("flash_attention_kernel: the output size overflows"));
    }
    KESTRUNE_TRY_ASSIGN(const auto k_buffer, client.create(k));
    KESTRUNE_TRY_ASSIGN(const auto v_buffer, client.create(v));
    const TensorArg k_arg = contiguous(*k_buffer, {call.kv_len, kv_width});
    const TensorArg v_arg = contiguous(*v_buffer, {call.kv_len, kv_width});
    // Query rows go in grid y, so a block of more rows than the device allows there launches in
    // runs, each with its own rows of q and out and its rows' first position.
    const std::uint64_t per_launch = client.max_workgroups_y();
    if (per_launch == 0) return err(std::string("flash_attention_kernel: the device allows no workgroups in y"));
    std::vector<float> out;
    std::uint64_t first = 0;
    do {
        FlashAttentionCall run = call;
        run.rows = std::min(per_launch, call.rows - first);
        run.start_pos = call.start_pos + first;
        KESTRUNE_TRY(value32("start_pos", run.start_pos));
        // Rows past the end of a short q read as zeros, as reads past a tensor's buffer do.
        const std::uint64_t q_first = std::min<std::uint64_t>(first * q_width, q.size());
        const std::uint64_t q_count = std::min<std::uint64_t>(run.rows * q_width, q.size() - q_first);
        KESTRUNE_TRY_ASSIGN(const auto q_buffer, client.create(q.subspan(q_first, q_count)));
        KESTRUNE_TRY_ASSIGN(const auto out_buffer, client.empty(run.rows * q_width * 4));
        const TensorArg q_arg = contiguous(*q_buffer, {run.rows, q_width});
        const TensorArg out_arg = contiguous(*out_buffer, {run.rows, q_width});
        KESTRUNE_TRY(launch_flash_attention(client, q_arg, k_arg, v_arg, out_arg, run));
        KESTRUNE_TRY_ASSIGN(std::vector<float> part, client.read(*out_buffer));
        if (out.empty()) {
            out = std::move(part);
        } else {
            out.insert(out.end(), part.begin(), part.end());
        }
        first += run.rows;
    } while (first < call.rows);
    return out;
}

}  // namespace kestrune::kernels
