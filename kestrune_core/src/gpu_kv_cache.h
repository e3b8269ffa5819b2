// Keys and values of one transformer block in device memory, for one generation call: positions
// are appended (from the host one at a time, or n at a time from device buffers) and attention
// reads the buffers in place. Position p holds stride values at p x stride, KV head h at
// h x head_dim within it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/compute/quantized_cuda/backend.h"

namespace kestrune::core {

class GpuKvCache {
public:
    // Zero-filled k and v of capacity x kv_heads x head_dim floats each; the error is the driver's
    // text of the failed allocation.
    static Result<GpuKvCache, std::string> create(QuantizedCudaBackend& backend, std::size_t capacity,
                                                  std::size_t kv_heads, std::size_t head_dim);

    // One position from the host: the first stride values of each (fewer is a broken invariant,
    // std::logic_error). Compute "KV cache overflow: {len} + 1 > {max} (max_seq_len={max})" when
    // full; nothing is copied on failure.
    Status<GpuBackendError> append(std::span<const float> key, std::span<const float> value);
    // n positions from device buffers of n x stride floats each (smaller buffers are a broken
    // invariant). Compute "KV cache overflow: {len} + {n} > {max}" when they do not fit.
    Status<GpuBackendError> append(const DeviceBuffer& keys, const DeviceBuffer& values, std::size_t n);

    // The overflow error the next append of n positions would fail with, if any: the one the
    // forward pass makes (the single-position text for n = 1).
    Status<GpuBackendError> room_for(std::size_t n) const { return room_for(n, n == 1); }

    const DeviceBuffer& k() const { return k_; }
    const DeviceBuffer& v() const { return v_; }
    std::size_t len() const { return len_; }
    std::size_t stride() const { return stride_; }
    std::size_t max_len() const { return max_len_; }

private:
    Status<GpuBackendError> room_for(std::size_t n, bool single_position) const;

    GpuKvCache(DeviceBuffer k, DeviceBuffer v, std::size_t stride, std::size_t max_len)
        : k_(std::move(k)), v_(std::move(v)), stride_(stride), max_len_(max_len) {}

    DeviceBuffer k_;
    DeviceBuffer v_;
    std::size_t len_ = 0;
    std::size_t stride_;
    std::size_t max_len_;
};

// Positions a call's GPU caches hold: the call's own need, and never more than 4096.
inline constexpr std::size_t kGpuKvCacheLimit = 4096;
// Head sizes above this take host attention: the GPU attention kernels stop there.
inline constexpr std::size_t kGpuAttentionMaxHeadDim = 128;

}  // namespace kestrune::core
