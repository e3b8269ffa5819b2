// What the launching operations of QuantizedCudaBackend share: counts checked below 2^31, a
// launch's parameter slots, and the launch itself on the device's default stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checked.h"
#include "common/result.h"
#include "kestrune_core/src/compute/quantized_cuda/gpu_backend_error.h"
#include "kestrune_core/src/gpu/cuda_device.h"
#include "kestrune_core/src/gpu/device_buffer.h"
#include "kestrune_core/src/gpu/kernel_parameters.h"

namespace kestrune::core::kernel_launch {

using gpu::cuda::CuFunction;
using gpu::cuda::DeviceBuffer;
using gpu::Dim3;

// The counts a kernel receives, each checked below 2^31, in the order given.
inline Result<std::vector<std::uint32_t>, GpuBackendError> kernel_counts(std::string_view kernel,
                                                                  std::initializer_list<std::uint64_t> values) {
    std::vector<std::uint32_t> counts;
    for (const std::uint64_t value : values) {
        const auto count = kernel_count(value);
        if (!count) {
            return err(GpuBackendError::compute(count_out_of_range(kernel, value)));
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

// Calls launch_rows(first, rows) for consecutive runs of at most `per_launch` rows covering
// [0, total), in order, up to the first failure: a kernel whose grid y counts rows launches once
// per run, its row pointers moved to the run's first row. No rows still make one call with 0
// rows, whose grid of 0 the driver refuses like any other.
template <class LaunchRows>
Status<GpuBackendError> for_each_row_run(std::uint64_t total, std::uint64_t per_launch, LaunchRows launch_rows) {
    std::uint64_t first = 0;
    do {
        const std::uint64_t rows = std::min(per_launch, total - first);
        KESTRUNE_TRY(launch_rows(first, rows));
        first += rows;
    } while (first < total);
    return {};
}

// A launch's parameter values in the kernel's order (device addresses 64-bit, counts 32-bit
// unsigned, eps a 32-bit float), packed as the PTX entry's parameter list lays them out: each
// value at the next offset aligned to its own size (kernel_parameters.h). That is the one buffer
// the launch hands the driver.
class KernelArgs {
public:
    KernelArgs& address(const DeviceBuffer& buffer) { return address(buffer, 0); }
    // An address inside the buffer; the caller has checked that the offset lies within it.
    KernelArgs& address(const DeviceBuffer& buffer, std::uint64_t byte_offset) {
        parameters_.address(buffer.address() + byte_offset);
        return *this;
    }
    KernelArgs& counts(const std::vector<std::uint32_t>& values) {
        for (const std::uint32_t v : values) parameters_.u32(v);
        return *this;
    }
    KernelArgs& real(float value) {
        parameters_.f32(value);
        return *this;
    }
    std::span<const std::byte> bytes() const { return parameters_.bytes(); }

private:
    gpu::cuda::KernelParameters parameters_;
};

inline Status<GpuBackendError> launch(const gpu::cuda::CudaDevice& device, CuFunction kernel, Dim3 grid, unsigned threads,
                               unsigned shared_bytes, const KernelArgs& args) {
    if (auto ok = device.launch(kernel, grid, {threads, 1, 1}, shared_bytes, args.bytes()); !ok) {
        return err(GpuBackendError::driver(std::move(ok).error()));
    }
    return {};
}

}  // namespace kestrune::core::kernel_launch
