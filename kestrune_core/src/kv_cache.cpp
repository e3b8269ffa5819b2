/*
 * A layer's key/value cache. create checks the byte size against half of physical memory before
 * allocating two calloc-zeroed arrays. append copies whole positions after len and advances it.
 * set_len moves len directly after positions have been restored through the raw buffers.
 */
#include "kestrune_core/src/kv_cache.h"

#include <algorithm>
#include <string>

#include "common/checked.h"
#include "kestrune_core/src/physical_memory.h"

namespace kestrune::core {

// A zero count leaves data null while ok() still holds. A failed calloc leaves data null with a
// nonzero size, which ok() reports.
ZeroedFloats::ZeroedFloats(std::size_t count) : size_(count) {
    if (count == 0) return;
    data_.reset(static_cast<float*>(std::calloc(count, sizeof(float))));
}

Result<KvCache, CallError> KvCache::create(std::size_t max_seq_len, std::size_t n_kv_heads, std::size_t head_dim) {
    const auto stride = checked_mul(n_kv_heads, head_dim);
    const auto count = checked_mul(checked_mul(stride, max_seq_len), sizeof(float));
    // count is the bytes of one of the two arrays, so the real allocation is twice that. For
    // example, 4096 positions of 8 x 128 floats give 16 MiB per array.
    if (!count || *count > physical_memory_bytes() / 2) {
        return err(out_of_memory("KV cache of " + std::to_string(max_seq_len) + " positions of " +
                                 std::to_string(n_kv_heads) + " x " + std::to_string(head_dim) +
                                 " values does not fit in this machine's memory"));
    }
    KvCache cache;
    cache.stride_ = *stride;
    cache.max_seq_len_ = max_seq_len;
    cache.k_ = ZeroedFloats(*stride * max_seq_len);
    cache.v_ = ZeroedFloats(*stride * max_seq_len);
    if (!cache.k_.ok() || !cache.v_.ok()) {
        return err(out_of_memory("cannot allocate a KV cache of " + std::to_string(2 * *count) + " bytes"));
    }
    return cache;
}

Status<CallError> KvCache::append(std::span<const float> keys, std::span<const float> values, std::size_t n) {
    const auto count = checked_mul(n, stride_);
    const auto positions = checked_add(len_, n);
    // An overflow in n * stride or in len + n counts as a full cache, and nothing is copied.
    if (!count || !positions || *positions > max_seq_len_) {
        return err(internal_error("KV cache full: " + std::to_string(len_) + " + " + std::to_string(n) +
                                  " positions exceed its " + std::to_string(max_seq_len_)));
    }
    if (keys.size() < *count || values.size() < *count) {
        return err(internal_error("KV cache append: " + std::to_string(n) + " positions need " +
                                  std::to_string(*count) + " values, got " + std::to_string(keys.size()) +
                                  " keys and " + std::to_string(values.size()) + " values"));
    }
    // This cannot overflow: len_ stays at most max_seq_len, and stride * max_seq_len was checked
    // in create.
    const std::size_t start = len_ * stride_;
    std::copy_n(keys.data(), *count, k_.data() + start);
    std::copy_n(values.data(), *count, v_.data() + start);
    len_ = *positions;
    return {};
}

Status<CallError> KvCache::set_len(std::size_t len) {
    if (len > max_seq_len_) {
        return err(internal_error("KV cache length " + std::to_string(len) + " exceeds its " +
                                  std::to_string(max_seq_len_) + " positions"));
    }
    len_ = len;
    return {};
}

}  // namespace kestrune::core
