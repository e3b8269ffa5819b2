// The one error type of the quantized CUDA path: a failed driver call, a block type without a
// kernel, or a failed condition of the computation. It never reaches Python as a type: callers
// print its display form, drop it (the loader's fallback), or end the call with its debug form.
#pragma once

#include <string>
#include <utility>

#include "kestrune_core/src/quant/ggml_type.h"
#include "kestrune_core/src/gpu/cuda_driver.h"

namespace kestrune::core {

class GpuBackendError {
public:
    enum class Kind { Driver, UnsupportedType, Compute };

    // text: the driver layer's "{name}: {string}" for the failed call.
    static GpuBackendError driver(std::string text) { return GpuBackendError(Kind::Driver, std::move(text), {}); }
    static GpuBackendError driver(gpu::cuda::DriverError error) { return driver(std::move(error.text)); }
    static GpuBackendError unsupported_type(GgmlType type) { return GpuBackendError(Kind::UnsupportedType, {}, type); }
    static GpuBackendError compute(std::string text) { return GpuBackendError(Kind::Compute, std::move(text), {}); }

    Kind kind() const { return kind_; }
    // Driver and Compute: the text; empty for UnsupportedType.
    const std::string& text() const { return text_; }
    // UnsupportedType: the block type.
    GgmlType type() const { return type_; }

    // "CUDA driver error: {}", "Unsupported quant type for GPU: {}", "Compute error: {}".
    std::string display() const;
    // Driver("..."), UnsupportedType(Q5K), Compute("..."): texts quoted and escaped.
    std::string debug() const;

    bool operator==(const GpuBackendError&) const = default;

private:
    GpuBackendError(Kind kind, std::string text, GgmlType type) : kind_(kind), text_(std::move(text)), type_(type) {}

    Kind kind_;
    std::string text_;
    GgmlType type_ = GgmlType::F32;
};

}  // namespace kestrune::core
