// What the launching operations of QuantizedCudaBackend share: counts checked below 2^31, a
// launch's parameter slots, and the launch itself on the device's default stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/checked.h"
#include "common/result.h"
#include "kestrune_core/src/compute/gpu_backend_error.h"
#include "kestrune_core/src/gpu/cuda_device.h"
#include "kestrune_core/src/gpu/device_buffer.h"

namespace kestrune::core::kernel_launch {

using gpu::cuda::CuFunction;
using gpu::cuda::DeviceBuffer;
using gpu::cuda::Dim3;

// The counts a kernel receives, each checked below 2^31, in the order given.
inline Result<std::vector<std::uint32_t>, GpuBackendError> kernel_counts(std::string_view kernel,
                                                                  std::initializer_list<std::uint64_t> values) {
    std::vector<std::uint32_t> counts;
    for (const std::uint64_t value : values) {
        const auto count = kernel_count(value);
        if (!count) {
            return err(GpuBackendError::compute("count out of range for " + std::string(kernel) + ": " +
                                                std::to_string(value)));
        }
        counts.push_back(*count);
    }
    return counts;
}

// The product, saturating at the largest 64-bit value (still out of range for any kernel).
inline std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    return checked_product(factors).value_or(std::numeric_limits<std::uint64_t>::max());
}

inline unsigned ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<unsigned>((a + b - 1) / b); }

// A launch's parameter values, each in the low bytes of its own slot (device addresses 64-bit,
// counts 32-bit unsigned, eps a 32-bit float).
class KernelArgs {
public:
    KernelArgs& address(const DeviceBuffer& buffer) { return raw(buffer.address()); }
    // An address inside the buffer; the caller has checked that the offset lies within it.
    KernelArgs& address(const DeviceBuffer& buffer, std::uint64_t byte_offset) {
        return raw(buffer.address() + byte_offset);
    }
    KernelArgs& counts(const std::vector<std::uint32_t>& values) {
        for (const std::uint32_t v : values) raw(v);
        return *this;
    }
    KernelArgs& real(float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return raw(bits);
    }
    std::vector<void*> pointers() {
        std::vector<void*> out;
        for (std::uint64_t& slot : slots_) out.push_back(&slot);
        return out;
    }

private:
    KernelArgs& raw(std::uint64_t value) {
        slots_.push_back(value);
        return *this;
    }
    std::vector<std::uint64_t> slots_;
};

inline Status<GpuBackendError> launch(const gpu::cuda::CudaDevice& device, CuFunction kernel, Dim3 grid, unsigned threads,
                               unsigned shared_bytes, KernelArgs& args) {
    const std::vector<void*> pointers = args.pointers();
    if (auto ok = device.launch(kernel, grid, {threads, 1, 1}, shared_bytes, pointers); !ok) {
        return err(GpuBackendError::driver(std::move(ok).error()));
    }
    return {};
}

}  // namespace kestrune::core::kernel_launch
