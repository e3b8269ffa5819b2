// A kernel launch's parameters as one buffer, laid out as a CUDA entry declares them: each value
// at the next offset aligned to its own size, nothing after the last one. The launch hands the
// driver the buffer with its size, and the driver refuses a size other than that of the entry's
// parameter list, so a missing, surplus or wrongly sized parameter fails the launch instead of
// being read from memory beyond what the caller passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kestrune_core/src/gpu/cuda_api.h"

namespace kestrune::gpu::cuda {

class KernelParameters {
public:
    KernelParameters& address(CuDevicePtr value) { return put(value); }
    KernelParameters& u32(std::uint32_t value) { return put(value); }
    KernelParameters& f32(float value) { return put(value); }

    std::span<const std::byte> bytes() const { return bytes_; }

private:
    template <class T>
    KernelParameters& put(T value) {
        static_assert(sizeof(T) == alignof(T), "a parameter is aligned to its own size");
        const std::size_t at = (bytes_.size() + sizeof(T) - 1) / sizeof(T) * sizeof(T);
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
        return *this;
    }

    std::vector<std::byte> bytes_;
};

}  // namespace kestrune::gpu::cuda
