// The record of the engine method kernel_diagnostics: which kernels the model's backend loaded,
// as compact JSON with sorted keys.
#pragma once

#include <string>

namespace kestrune::core {

class QuantizedCudaBackend;

// A 32-bit model, whatever its compute backend.
std::string f32_kernel_diagnostics();
std::string quantized_kernel_diagnostics(const QuantizedCudaBackend& backend);

}  // namespace kestrune::core
