// The launching operations of QuantizedCudaBackend: each looks its kernel up by module and
// function name at every call, checks the counts it hands over, takes its output from the pool
// and queues one launch (two for the 8-bit products) on the default stream; a product whose rows
// exceed the device's grid y limit launches once per run of rows.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/checked.h"
#include "kestrune_core/src/compute/quantized_cuda/kernel_launch.h"
#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/quant/blocks.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

namespace {

using namespace kernel_launch;

// Bytes of one 32-activation block (40), the unit the activation buffers are sized in.
constexpr std::uint64_t kQ8BlockBytes = sizeof(Q8ActivationBlock);
// 4 * k bytes of x fit under this for k up to 12288. For example, k = 4096 stages 16384 bytes,
// while k = 16384 would need 65536 and launches with no shared memory.
constexpr std::uint64_t kStagedBytesLimit = 49152;   // the 32-bit kernels stage x up to this
constexpr unsigned kMmaSharedBytes = 11264;
constexpr std::uint64_t kMmaTileRows = 64;           // weight rows and tokens of one MMA block

// A product's counts (rows first) for a run of `rows` of its rows.
std::vector<std::uint32_t> with_rows(std::vector<std::uint32_t> counts, std::uint64_t rows) {
    // The counts are copied by value, so the whole call's counts stay intact for the next run. The
    // cast keeps rows exactly, since a run never exceeds the already checked m.
    counts[0] = static_cast<std::uint32_t>(rows);
    return counts;
}

std::uint64_t rows_of(const QuantizedGpuTensor& weight) {
    // An empty shape is a broken invariant and throws; otherwise the first dimension is n, which
    // is both the weight's row count and the output's column count.
    if (weight.shape.empty()) throw std::logic_error("quantized weight has an empty shape");
    return weight.shape[0];
}

}  // namespace

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::rmsnorm(const DeviceBuffer& x, const DeviceBuffer& weight,
                                                                    std::uint64_t rows, std::uint64_t dim,
                                                                    float eps) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("elem", "rmsnorm_f32", "rmsnorm kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("rmsnorm_f32", {rows, dim}));
    // Launches one block per row with up to 256 threads and 4 bytes of shared memory per thread:
    // dim 4096 gives 256 threads and 1024 bytes, and dim 64 gives 64 threads.
    const unsigned threads = std::min(counts[1], 256u);
    KESTRUNE_TRY_ASSIGN(DeviceBuffer out, DeviceBufferPool::take(*this, rows * dim));
    KernelArgs args;
    args.address(x).address(weight).address(out).counts(counts).real(eps);
    KESTRUNE_TRY(launch(*device_, f, {counts[0], 1, 1}, threads, 4 * threads, args));
    return out;
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::matmul(const DeviceBuffer& x,
                                                                   const QuantizedGpuTensor& weight, std::uint64_t m,
                                                                   std::uint64_t k) {
    (void)rows_of(weight);
    const bool q4k = weight.ggml_type == GgmlType::Q4K;
    // Route order: two or more rows of Q4_K take the MMA product when its module and quantizer
    // both loaded. Any other Q4_K, including a single decode row, takes dp4a when available. Q4_K
    // and Q6_K otherwise take the 32-bit kernels, and every other type is UnsupportedType. So a
    // Q6_K weight always takes the 32-bit path, and m = 1 never takes MMA.
    if (m >= 2 && mma_route() && q4k) return matmul_q4k_mma(x, weight, m, k);
    if (q4k && dp4a_available_) return matmul_dp4a(x, weight, m, k);
    if (q4k || weight.ggml_type == GgmlType::Q6K) return matmul_f32(x, weight, m, k, "kernel not loaded");
    return err(GpuBackendError::unsupported_type(weight.ggml_type));
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::matmul_f32(const DeviceBuffer& x,
                                                                       const QuantizedGpuTensor& weight,
                                                                       std::uint64_t m, std::uint64_t k,
                                                                       std::string_view missing) {
    const bool q4k = weight.ggml_type == GgmlType::Q4K;
    // Any type other than Q4_K is read with the Q6_K module and kernel, so callers pass only these
    // two types.
    const std::string_view name = q4k ? "q4k_matmul_f32" : "q6k_matmul_f32";
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel(q4k ? "q4k" : "q6k", name, missing));
    const std::uint64_t n = rows_of(weight);
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts(name, {m, n, k, weight.blocks_per_row}));
    KESTRUNE_TRY_ASSIGN(DeviceBuffer out, DeviceBufferPool::take(*this, m * n));
    const unsigned shared = 4 * k <= kStagedBytesLimit ? static_cast<unsigned>(4 * k) : 0;
    // Each run moves x and out to its first row (first * k and first * n floats) and sets the row
    // count to the run's length. The grid has ceil(n / 4) blocks in x, so n = 4096 gives 1024, and
    // one row per block in y. An m of 0 still makes one launch with grid y 0, which the driver
    // refuses.
    KESTRUNE_TRY(for_each_row_run(m, max_grid_y_, [&](std::uint64_t first, std::uint64_t rows) {
        KernelArgs args;
        args.address(weight.data).address(x, first * k * sizeof(float)).address(out, first * n * sizeof(float));
        args.counts(with_rows(counts, rows));
        return launch(*device_, f, {ceil_div(n, 4), static_cast<unsigned>(rows), 1}, 128, shared, args);
    }));
    return out;
}

Status<GpuBackendError> QuantizedCudaBackend::quantize_activations(const DeviceBuffer& x, DeviceBuffer& blocks,
                                                                   std::uint64_t m, std::uint64_t k) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("q8_quant", "quantize_q8_1", "quantize_q8_1 kernel not loaded"));
    // The third count is the number of 32-element blocks per row, rounded up: k = 4096 gives 128
    // and k = 100 gives 4. Each row of x gets one block of 256 threads, and the rows go in grid x,
    // so there is no row splitting.
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("quantize_q8_1", {m, k, (k + 31) / 32}));
    KernelArgs args;
    args.address(x).address(blocks).counts(counts);
    return launch(*device_, f, {counts[0], 1, 1}, 256, 0, args);
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::matmul_dp4a(const DeviceBuffer& x,
                                                                        const QuantizedGpuTensor& weight,
                                                                        std::uint64_t m, std::uint64_t k) {
    const std::uint64_t n = rows_of(weight);
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("q4k_matmul_dp4a", {m, n, k, weight.blocks_per_row}));
    // The quantizer's block count is checked before the buffer is allocated, so an out-of-range k
    // fails without allocating.
    KESTRUNE_TRY(kernel_counts("quantize_q8_1", {(k + 31) / 32}));
    // Bytes of one row's activation blocks: k = 4096 gives 128 blocks of 40 bytes, which is 5120
    // bytes.
    const std::uint64_t row_blocks_bytes = (k + 31) / 32 * kQ8BlockBytes;
    // Released when the call returns; the driver orders the free after the queued kernels.
    auto blocks = device_->alloc_zeroed(m * row_blocks_bytes);
    if (!blocks) return err(GpuBackendError::driver(std::move(blocks).error()));
    // Queued before the product on the same stream, so the product reads finished blocks. Each
    // run's activation pointer then moves forward by first whole rows of blocks.
    KESTRUNE_TRY(quantize_activations(x, *blocks, m, k));
    KESTRUNE_TRY_ASSIGN(const CuFunction f,
                        kernel("q4k_dp4a", "q4k_matmul_dp4a", "q4k_matmul_dp4a kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(DeviceBuffer out, DeviceBufferPool::take(*this, m * n));
    KESTRUNE_TRY(for_each_row_run(m, max_grid_y_, [&](std::uint64_t first, std::uint64_t rows) {
        KernelArgs args;
        args.address(weight.data).address(*blocks, first * row_blocks_bytes).address(out, first * n * sizeof(float));
        args.counts(with_rows(counts, rows));
        return launch(*device_, f, {ceil_div(n, 4), static_cast<unsigned>(rows), 1}, 128, 0, args);
    }));
    return out;
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::matmul_q4k_mma(const DeviceBuffer& x,
                                                                           const QuantizedGpuTensor& weight,
                                                                           std::uint64_t m, std::uint64_t k) {
    const std::uint64_t n = rows_of(weight);
    // The kernel reads 144-byte Q4_K blocks: any other encoding would be misread.
    if (weight.ggml_type != GgmlType::Q4K) return err(GpuBackendError::unsupported_type(weight.ggml_type));
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("q4k_matmul_mma", {m, n, k, weight.blocks_per_row}));
    KESTRUNE_TRY(kernel_counts("quantize_q8_1", {(k + 31) / 32}));
    const std::uint64_t row_blocks_bytes = (k + 31) / 32 * kQ8BlockBytes;
    // The kept buffer is taken out of its slot. If a later step fails, the early return drops it,
    // and the next call allocates a new one.
    KESTRUNE_TRY_ASSIGN(DeviceBuffer blocks, take_q8_scratch(m * row_blocks_bytes));
    KESTRUNE_TRY(quantize_activations(x, blocks, m, k));
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("q4k_mma", "q4k_matmul_mma", "q4k_matmul_mma kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(DeviceBuffer out, DeviceBufferPool::take(*this, m * n));
    // A block covers 64 rows, so a run of 64 x max_grid_y rows keeps every tile whole.
    KESTRUNE_TRY(for_each_row_run(m, kMmaTileRows * max_grid_y_, [&](std::uint64_t first, std::uint64_t rows) {
        KernelArgs args;
        args.address(weight.data).address(blocks, first * row_blocks_bytes).address(out, first * n * sizeof(float));
        args.counts(with_rows(counts, rows));
        return launch(*device_, f, {ceil_div(n, kMmaTileRows), ceil_div(rows, kMmaTileRows), 1}, 256, kMmaSharedBytes,
                      args);
    }));
    // Returned to the slot right after queuing. The next product's quantization is queued behind
    // this launch on the same stream, so reusing the buffer cannot overwrite blocks still to be
    // read.
    put_q8_scratch(std::move(blocks));
    return out;
}

namespace {

// The rotation kernels' launch: one thread per rotated pair, P = (head_dim / 2) * seq_len * n_heads.
struct RopeLaunch {
    // Checked below 2^31 and passed to the kernel in this order.
    std::vector<std::uint32_t> counts;  // seq_len, n_heads, head_dim, start_pos
    // ceil(pairs / 1024): one thread per pair, in blocks of 1024 threads.
    unsigned blocks;
};

Result<RopeLaunch, GpuBackendError> rope_launch(std::string_view kernel, std::uint64_t seq_len, std::uint64_t n_heads,
                                                std::uint64_t head_dim, std::uint64_t start_pos) {
    KESTRUNE_TRY_ASSIGN(auto counts, kernel_counts(kernel, {seq_len, n_heads, head_dim, start_pos}));
    // head_dim / 2 rounds down, and the product saturates so a 64-bit overflow still fails the
    // range check. For example, seq_len 1, 32 heads and head_dim 128 give 2048 pairs and 2 blocks.
    const std::uint64_t pairs = saturating_product({head_dim / 2, seq_len, n_heads});
    // The pair count is only checked, not passed; the kernel receives the four counts.
    KESTRUNE_TRY(kernel_counts(kernel, {pairs}));
    return RopeLaunch{std::move(counts), ceil_div(pairs, 1024)};
}

}  // namespace

Status<GpuBackendError> QuantizedCudaBackend::fused_bias_rope(DeviceBuffer& x, const DeviceBuffer& bias,
                                                              const DeviceBuffer& cos, const DeviceBuffer& sin,
                                                              std::uint64_t seq_len, std::uint64_t n_heads,
                                                              std::uint64_t head_dim, std::uint64_t start_pos) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f,
                        kernel("fused", "fused_bias_rope_f32", "fused_bias_rope kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const RopeLaunch rope, rope_launch("fused_bias_rope_f32", seq_len, n_heads, head_dim, start_pos));
    KernelArgs args;
    args.address(x).address(bias).address(cos).address(sin).counts(rope.counts);
    return launch(*device_, f, {rope.blocks, 1, 1}, 1024, 0, args);
}

Status<GpuBackendError> QuantizedCudaBackend::rope(DeviceBuffer& x, const DeviceBuffer& cos, const DeviceBuffer& sin,
                                                   std::uint64_t seq_len, std::uint64_t n_heads,
                                                   std::uint64_t head_dim, std::uint64_t start_pos) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("elem", "rope_f32", "rope kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const RopeLaunch rope, rope_launch("rope_f32", seq_len, n_heads, head_dim, start_pos));
    KernelArgs args;
    args.address(x).address(cos).address(sin).counts(rope.counts);
    return launch(*device_, f, {rope.blocks, 1, 1}, 1024, 0, args);
}

Status<GpuBackendError> QuantizedCudaBackend::bias_add(DeviceBuffer& x, const DeviceBuffer& bias, std::uint64_t rows,
                                                       std::uint64_t cols) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("elem", "bias_add_f32", "bias_add kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("bias_add_f32", {rows, cols}));
    // The element count is checked as well as rows and cols, because it sets the grid: 3 rows of
    // 1000 give 3000 elements and 3 blocks of 1024.
    const std::uint64_t total = saturating_product({rows, cols});
    KESTRUNE_TRY(kernel_counts("bias_add_f32", {total}));
    KernelArgs args;
    args.address(x).address(bias).counts(counts);
    return launch(*device_, f, {ceil_div(total, 1024), 1, 1}, 1024, 0, args);
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::vadd(const DeviceBuffer& a, const DeviceBuffer& b,
                                                                 std::uint64_t n) {
    KESTRUNE_TRY_ASSIGN(const CuFunction f, kernel("elem", "vadd_f32", "vadd kernel not loaded"));
    KESTRUNE_TRY_ASSIGN(const auto counts, kernel_counts("vadd_f32", {n}));
    // A fresh zero-filled buffer each call; a and b are only read.
    KESTRUNE_TRY_ASSIGN(DeviceBuffer out, DeviceBufferPool::take(*this, n));
    KernelArgs args;
    args.address(a).address(b).address(out).counts(counts);
    KESTRUNE_TRY(launch(*device_, f, {ceil_div(n, 1024), 1, 1}, 1024, 0, args));
    return out;
}

}  // namespace kestrune::core
