/*
 * Allocates the key and value device buffers with overflow-checked sizes and appends positions
 * into them while bounding the count at capacity. Every append checks for room before it copies
 * anything, and len_ advances only after both the key copy and the value copy are issued.
 */
#include "kestrune_core/src/gpu_kv_cache.h"

#include <stdexcept>

#include "common/checked.h"

namespace kestrune::core {

Result<GpuKvCache, std::string> GpuKvCache::create(QuantizedCudaBackend& backend, std::size_t capacity,
                                                   std::size_t kv_heads, std::size_t head_dim) {
    // For example 8 KV heads with a head_dim of 128 and 4096 positions give a stride of 1024 and
    // 16777216 bytes per buffer. An overflow in either product leaves bytes empty.
    const auto stride = checked_mul(kv_heads, head_dim);
    const auto bytes = checked_mul(checked_mul(stride, capacity), sizeof(float));
    if (!bytes) return err(std::string("KV cache of ") + std::to_string(capacity) + " positions does not fit in memory");
    auto k = backend.device().alloc_zeroed(*bytes);
    if (!k) return err(std::move(k).error().text);
    auto v = backend.device().alloc_zeroed(*bytes);
    if (!v) return err(std::move(v).error().text);
    return GpuKvCache(std::move(k).value(), std::move(v).value(), *stride, capacity);
}

Status<GpuBackendError> GpuKvCache::room_for(std::size_t n, bool single_position) const {
    // Writing the test as len_ <= max_len_ - n avoids the overflow that len_ + n could cause. With
    // len_ 4095 and max_len_ 4096, n = 1 passes, while n = 2 fails with "KV cache overflow: 4095 +
    // 2 > 4096".
    if (n <= max_len_ && len_ <= max_len_ - n) return {};
    std::string text = "KV cache overflow: " + std::to_string(len_) + " + " + std::to_string(n) + " > " +
                       std::to_string(max_len_);
    if (single_position) text += " (max_seq_len=" + std::to_string(max_len_) + ")";
    return err(GpuBackendError::compute(std::move(text)));
}

Status<GpuBackendError> GpuKvCache::append(std::span<const float> key, std::span<const float> value) {
    if (key.size() < stride_ || value.size() < stride_) {
        throw std::logic_error("GpuKvCache::append: a position needs " + std::to_string(stride_) + " values");
    }
    KESTRUNE_TRY(room_for(1, true));
    // The offset is in bytes: position len_ starts at len_ × stride floats.
    const std::size_t offset = len_ * stride_ * sizeof(float);
    const auto& device = k_.device();
    // Copies from pageable host memory return once the driver has taken the bytes.
    for (auto [buffer, source] : {std::pair{&k_, key}, std::pair{&v_, value}}) {
        // Only the first stride values are sent. If the value copy fails after the key copy, len_
        // is unchanged, so the next append writes over that slot.
        if (auto ok = device.copy_to_device_async(buffer->address() + offset, std::as_bytes(source.first(stride_)));
            !ok) {
            return err(GpuBackendError::driver(std::move(ok).error()));
        }
    }
    ++len_;
    return {};
}

Status<GpuBackendError> GpuKvCache::append(const DeviceBuffer& keys, const DeviceBuffer& values, std::size_t n) {
    KESTRUNE_TRY(room_for(n, false));
    const std::size_t count = n * stride_;
    // The offset is counted in floats here and turned into bytes at the copy.
    const std::size_t offset = len_ * stride_;
    for (auto [destination, source] : {std::pair{&k_, &keys}, std::pair{&v_, &values}}) {
        if (source->bytes() / sizeof(float) < count) {
            throw std::logic_error("GpuKvCache::append: " + std::to_string(n) + " positions need " +
                                   std::to_string(count) + " values");
        }
        const auto bytes = count * sizeof(float);
        // The copy stays on the device, from the start of the source buffer into the slot that
        // begins at position len_.
        if (auto ok = destination->device().copy_on_device_async(destination->address() + offset * sizeof(float),
                                                                 source->address(), bytes);
            !ok) {
            return err(GpuBackendError::driver(std::move(ok).error()));
        }
    }
    len_ += n;
    return {};
}

}  // namespace kestrune::core
