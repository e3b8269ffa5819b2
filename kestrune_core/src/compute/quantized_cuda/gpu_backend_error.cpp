/*
 * Renders the error two ways. display prefixes the text, or the block type's GGML name, with a
 * readable label per kind. debug wraps the same content in the kind's name and quotes and escapes
 * the text kinds.
 */
#include "kestrune_core/src/compute/quantized_cuda/gpu_backend_error.h"

#include "common/debug_text.h"

namespace kestrune::core {

std::string GpuBackendError::display() const {
    switch (kind_) {
        case Kind::Driver: return "CUDA driver error: " + text_;
        case Kind::UnsupportedType: return std::string("Unsupported quant type for GPU: ") + ggml_type_name(type_);
        case Kind::Compute: return "Compute error: " + text_;
    }
    return {};
}

std::string GpuBackendError::debug() const {
    switch (kind_) {
        case Kind::Driver: return "Driver(" + debug_quoted(text_) + ")";
        case Kind::UnsupportedType: return std::string("UnsupportedType(") + ggml_type_name(type_) + ")";
        case Kind::Compute: return "Compute(" + debug_quoted(text_) + ")";
    }
    return {};
}

}  // namespace kestrune::core
