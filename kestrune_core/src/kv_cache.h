// The host key/value cache of one transformer layer.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"

namespace kestrune::core {

// Zero-filled floats from calloc: large buffers come straight from the kernel as untouched zero
// pages, so a cache costs memory only for the positions a call really fills.
class ZeroedFloats {
public:
    ZeroedFloats() = default;
    // Empty on allocation failure; `ok()` tells.
    explicit ZeroedFloats(std::size_t count);
    float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool ok() const { return size_ == 0 || data_ != nullptr; }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float, Free> data_;
    std::size_t size_ = 0;
};

// Keys and values of max_seq_len positions; position p holds stride = n_kv_heads * head_dim
// values laid out [kv_head][head_dim], at p * stride.
class KvCache {
public:
    // A failed or overflowing allocation is an OutOfMemory error.
    static Result<KvCache, CallError> create(std::size_t max_seq_len, std::size_t n_kv_heads, std::size_t head_dim);

    // Copies n positions of keys and values at len and advances len. Fails, changing nothing,
    // when the positions do not fit or either sequence is shorter than n positions.
    Status<CallError> append(std::span<const float> keys, std::span<const float> values, std::size_t n);

    std::size_t len() const { return len_; }
    std::size_t stride() const { return stride_; }
    std::size_t max_seq_len() const { return max_seq_len_; }

    // The filled positions.
    std::span<const float> keys() const { return {k_.data(), len_ * stride_}; }
    std::span<const float> values() const { return {v_.data(), len_ * stride_}; }

    // Whole buffers and a direct length, for restoring positions stored elsewhere.
    std::span<float> key_buffer() { return {k_.data(), k_.size()}; }
    std::span<float> value_buffer() { return {v_.data(), v_.size()}; }
    // Fails when len exceeds max_seq_len.
    Status<CallError> set_len(std::size_t len);

private:
    ZeroedFloats k_;
    ZeroedFloats v_;
    std::size_t len_ = 0;
    std::size_t stride_ = 0;
    std::size_t max_seq_len_ = 0;
};

}  // namespace kestrune::core
