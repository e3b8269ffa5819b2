// The kernels the quantized forward pass launches itself: the SiLU product of the feed-forward
// and the two attention kernels over the GPU KV cache.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "kestrune_core/src/compute/quantized_cuda/kernel_launch.h"
#include "kestrune_core/src/compute/quantized_cuda/backend.h"

namespace kestrune::core {

namespace {

using namespace kernel_launch;

// Throws rather than returning an error, since a buffer shorter than its count means the caller
// broke an invariant. The length is bytes() / 4 rounded down, so a 10-byte buffer counts as 2
// floats and fails a count of 3.
void require_floats(const DeviceBuffer& buffer, std::uint64_t count, const char* what) {
    if (buffer.bytes() / sizeof(float) < count) {
        throw std::logic_error(std::string(what) + ": a buffer holds fewer than " + std::to_string(count) + " values");
    }
}

}  // namespace

// The kernel lookup and the count check run before the buffer checks, so a missing module or a
// count of 2^31 or more fails with a Compute error even when the buffers are short. An n of 0
// returns before launching, since a grid of 0 blocks would be refused; otherwise the launch uses
// ceil(n / 1024) blocks of 1024 threads, so n = 2500 gets 3 blocks.
Status<GpuBackendError> QuantizedCudaBackend::silu_mul(DeviceBuffer& gate, const DeviceBuffer& up, std::uint64_t n) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("elem", "silu_mul_f32", "silu_mul kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("silu_mul_f32", {n}));
    require_floats(gate, n, "silu_mul");
    require_floats(up, n, "silu_mul");
    if (n == 0) return {};
    KernelArgs args;
    args.address(gate).address(up).counts(counts);
    return launch(*device_, f, {ceil_div(n, 1024), 1, 1}, 1024, 0, args);
}

// Only one query row is read: q's address moves q_row * heads * head_dim floats in, and out
// receives one row of that size. The grid has one block per query head (counts[0]), and dynamic
// shared memory is threads * (4 * head_dim + 8) bytes, so 128 threads with head_dim 64 ask for
// 33792 bytes.
Status<GpuBackendError> QuantizedCudaBackend::decode_attention(const DeviceBuffer& q, std::uint64_t q_row,
                                                               const DeviceBuffer& k, const DeviceBuffer& v,
                                                               DeviceBuffer& out, const AttentionShape& shape,
                                                               std::uint64_t kv_len, unsigned threads) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("attn", "decode_attention_f32", "attention kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const auto counts,
                        kernel_counts("decode_attention_f32", {shape.heads, shape.kv_heads, shape.head_dim, kv_len}));
    const std::uint64_t row = shape.heads * shape.head_dim;
    require_floats(q, (q_row + 1) * row, "decode_attention");
    require_floats(out, row, "decode_attention");
    require_floats(k, kv_len * shape.kv_heads * shape.head_dim, "decode_attention");
    require_floats(v, kv_len * shape.kv_heads * shape.head_dim, "decode_attention");
    KernelArgs args;
    args.address(q, q_row * row * sizeof(float)).address(k).address(v).address(out).counts(counts);
    const auto shared = static_cast<unsigned>(threads * (4 * shape.head_dim + 8));
    return launch(*device_, f, {counts[0], 1, 1}, threads, shared, args);
}

Status<GpuBackendError> QuantizedCudaBackend::prefill_attention(const DeviceBuffer& q, const DeviceBuffer& k,
                                                                const DeviceBuffer& v, DeviceBuffer& out,
                                                                const AttentionShape& shape, std::uint64_t n,
                                                                std::uint64_t kv_len, std::uint64_t start_pos) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f,
                        kernel("prefill_attn", "prefill_attention_f32", "prefill attention kernel not loaded"));
    // Checks every count of the whole call before any launch, including n and start_pos, so an
    // out-of-range value among these fails without queuing a run.
    KESTRUNE_TRY(kernel_counts("prefill_attention_f32",
                               {shape.heads, shape.kv_heads, shape.head_dim, n, kv_len, start_pos}));
    const std::uint64_t row = shape.heads * shape.head_dim;
    require_floats(q, n * row, "prefill_attention");
    require_floats(out, n * row, "prefill_attention");
    require_floats(k, kv_len * shape.kv_heads * shape.head_dim, "prefill_attention");
    require_floats(v, kv_len * shape.kv_heads * shape.head_dim, "prefill_attention");
    // A block's thread count follows the cache length, held between 32 and 256: kv_len 10 gives 32
    // threads and 1000 gives 256. Each block gets 4 * threads + 8 bytes of shared memory.
    const auto threads = static_cast<unsigned>(std::clamp<std::uint64_t>(kv_len, 32, 256));
    // Block y is the query row: a run of rows starts its queries and outputs at its first row,
    // which sits at position start_pos + first.
    return for_each_row_run(n, max_grid_y_, [&](std::uint64_t first, std::uint64_t rows) -> Status<GpuBackendError> {
        // Each run's counts are checked again because its row count and start position differ from
        // the whole call's. Grid x is the head count (run[0]) and grid y is the run's rows
        // (run[3]).
        KESTRUNE_TRY_ASSIGN(const auto run, kernel_counts("prefill_attention_f32", {shape.heads, shape.kv_heads,
                                                                                    shape.head_dim, rows, kv_len,
                                                                                    start_pos + first}));
        KernelArgs args;
        args.address(q, first * row * sizeof(float)).address(k).address(v).address(out, first * row * sizeof(float));
        args.counts(run);
        return launch(*device_, f, {run[0], run[3], 1}, threads, 4 * threads + 8, args);
    });
}

}  // namespace kestrune::core
