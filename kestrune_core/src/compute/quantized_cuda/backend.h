// The quantized CUDA path's backend on device 0: the loaded kernel modules, the dp4a and MMA
// flags, the MMA product's reusable activation buffer and fresh output buffers. Its
// operations (ops.cpp) queue the kernel set's kernels on the device's default
// stream; only upload and download wait for the device.
//
// Device buffers of floats are DeviceBuffers whose length in elements is bytes() / 4. Counts
// are 64-bit on the host; each one handed to a kernel must be below 2^31, else the operation
// fails with Compute "count out of range for {kernel}: {value}" and launches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/compute/quantized_cuda/gpu_backend_error.h"
#include "kestrune_core/src/compute/quantized_cuda/quantized_gpu_tensor.h"
#include "kestrune_core/src/gpu/cuda_device.h"
#include "kestrune_core/src/gpu/device_buffer.h"
#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

class QuantizedCudaBackend;
using gpu::cuda::DeviceBuffer;

// The operations' output buffers: every take allocates a fresh zero-filled buffer of n floats.
class DeviceBufferPool {
public:
    static Result<DeviceBuffer, GpuBackendError> take(QuantizedCudaBackend& backend, std::uint64_t n);
};

// The backend could not be built (no driver, no device, or a required module failed); the
// loader takes the 32-bit path instead.
struct BackendUnavailable {};

// The head layout an attention kernel reads: query heads, KV heads and their size.
struct AttentionShape {
    std::uint64_t heads = 0;
    std::uint64_t kv_heads = 0;
    std::uint64_t head_dim = 0;
};

class QuantizedCudaBackend {
public:
    // Opens device 0 of the process's CUDA driver and loads the kernel set.
    static Result<std::unique_ptr<QuantizedCudaBackend>, BackendUnavailable> create();
    // The same on an already opened driver library.
    static Result<std::unique_ptr<QuantizedCudaBackend>, BackendUnavailable> create(
        std::shared_ptr<const gpu::cuda::CudaDriver> driver);

    // The dp4a product loaded, and so did the activation quantizer it needs (attempted only
    // after the product loaded).
    bool dp4a_available() const { return dp4a_available_; }
    // Module q4k_mma loaded (what the self-test asks).
    bool mma_available() const { return mma_available_; }
    // The products of two or more rows take the tensor-core product: it loaded, and so did the
    // activation quantizer it needs, which loads only with the dp4a product.
    bool mma_route() const { return mma_available_ && dp4a_available_; }
    // The largest grid y of a launch, as the device reports it (at least 1). Kernels whose grid
    // y counts rows launch once per run of at most that many rows.
    std::uint32_t max_grid_y() const { return max_grid_y_; }
    gpu::cuda::CudaDevice& device() const { return *device_; }
    // Whether module `module` loaded with entry `function`.
    bool has_function(std::string_view module, std::string_view function) const;

    // Synchronous transfers.
    Result<DeviceBuffer, GpuBackendError> upload(std::span<const float> values);
    Result<std::vector<float>, GpuBackendError> download(const DeviceBuffer& buffer) const;
    // Copies `count` floats from the start of `source` to `destination` at element `offset`, on
    // the stream. A range outside either buffer is a broken invariant (std::logic_error).
    Status<GpuBackendError> copy_into(DeviceBuffer& destination, const DeviceBuffer& source, std::uint64_t offset,
                                      std::uint64_t count);

    // x [rows, dim] normalised by weight [dim]: a new [rows, dim] buffer.
    Result<DeviceBuffer, GpuBackendError> rmsnorm(const DeviceBuffer& x, const DeviceBuffer& weight, std::uint64_t rows,
                                                  std::uint64_t dim, float eps);
    // x [m, k] times weight [n, k] transposed: a new [m, n] buffer, by the MMA, dp4a or 32-bit path.
    Result<DeviceBuffer, GpuBackendError> matmul(const DeviceBuffer& x, const QuantizedGpuTensor& weight,
                                                 std::uint64_t m, std::uint64_t k);
    // The tensor-core product (Q4_K weights only) through the kept activation buffer.
    Result<DeviceBuffer, GpuBackendError> matmul_q4k_mma(const DeviceBuffer& x, const QuantizedGpuTensor& weight,
                                                         std::uint64_t m, std::uint64_t k);
    // In place on x [seq_len, n_heads, head_dim].
    Status<GpuBackendError> fused_bias_rope(DeviceBuffer& x, const DeviceBuffer& bias, const DeviceBuffer& cos,
                                            const DeviceBuffer& sin, std::uint64_t seq_len, std::uint64_t n_heads,
                                            std::uint64_t head_dim, std::uint64_t start_pos);
    Status<GpuBackendError> rope(DeviceBuffer& x, const DeviceBuffer& cos, const DeviceBuffer& sin,
                                 std::uint64_t seq_len, std::uint64_t n_heads, std::uint64_t head_dim,
                                 std::uint64_t start_pos);
    // In place on x [rows, cols].
    Status<GpuBackendError> bias_add(DeviceBuffer& x, const DeviceBuffer& bias, std::uint64_t rows,
                                     std::uint64_t cols);
    // a + b: a new buffer of n floats.
    Result<DeviceBuffer, GpuBackendError> vadd(const DeviceBuffer& a, const DeviceBuffer& b, std::uint64_t n);

    // gate = silu(gate) * up over n values, in place.
    Status<GpuBackendError> silu_mul(DeviceBuffer& gate, const DeviceBuffer& up, std::uint64_t n);
    // Attention of query row `q_row` of q (heads x head_dim values a row) over the first kv_len
    // positions of the caches k and v, into out, with `threads` threads a head.
    Status<GpuBackendError> decode_attention(const DeviceBuffer& q, std::uint64_t q_row, const DeviceBuffer& k,
                                             const DeviceBuffer& v, DeviceBuffer& out, const AttentionShape& shape,
                                             std::uint64_t kv_len, unsigned threads);
    // Causal attention of the n query rows at positions start_pos.. over the first kv_len cache
    // positions: one block a (head, row). Compute "prefill attention kernel not loaded" when
    // its module did not load.
    Status<GpuBackendError> prefill_attention(const DeviceBuffer& q, const DeviceBuffer& k, const DeviceBuffer& v,
                                              DeviceBuffer& out, const AttentionShape& shape, std::uint64_t n,
                                              std::uint64_t kv_len, std::uint64_t start_pos);

    // The self-test's products of a host x [M, K, ...] by weight [N, ...]: [M, N] on the host.
    // The first by dp4a, else the 32-bit kernels, else dequantization on the host; the second
    // by the tensor-core product.
    Result<Tensor, GpuBackendError> run_dp4a_matmul(const Tensor& x, const QuantizedGpuTensor& weight);
    Result<Tensor, GpuBackendError> run_mma_matmul(const Tensor& x, const QuantizedGpuTensor& weight);

    // Bytes held by the MMA product's activation buffer (0 when empty).
    std::uint64_t q8_scratch_bytes() const;

private:
    friend class DeviceBufferPool;

    explicit QuantizedCudaBackend(std::shared_ptr<gpu::cuda::CudaDevice> device) : device_(std::move(device)) {}

    // The kernel's handle, or Compute `missing` when its module did not load.
    Result<gpu::cuda::CuFunction, GpuBackendError> kernel(std::string_view module, std::string_view function,
                                                          std::string_view missing) const;
    // The activation blocks of x [m, k] for the 8-bit products, into `blocks`.
    Status<GpuBackendError> quantize_activations(const DeviceBuffer& x, DeviceBuffer& blocks, std::uint64_t m,
                                                 std::uint64_t k);
    Result<DeviceBuffer, GpuBackendError> matmul_f32(const DeviceBuffer& x, const QuantizedGpuTensor& weight,
                                                     std::uint64_t m, std::uint64_t k, std::string_view missing);
    Result<DeviceBuffer, GpuBackendError> matmul_dp4a(const DeviceBuffer& x, const QuantizedGpuTensor& weight,
                                                      std::uint64_t m, std::uint64_t k);
    // Takes the activation buffer out of the slot, replaced when smaller than `bytes`.
    Result<DeviceBuffer, GpuBackendError> take_q8_scratch(std::uint64_t bytes);
    void put_q8_scratch(DeviceBuffer buffer);

    std::shared_ptr<gpu::cuda::CudaDevice> device_;
    bool dp4a_available_ = false;
    bool mma_available_ = false;
    std::uint32_t max_grid_y_ = 1;
    mutable std::mutex q8_scratch_lock_;
    std::optional<DeviceBuffer> q8_scratch_;  // with its size: bytes()
};

}  // namespace kestrune::core
