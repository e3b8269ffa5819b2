// The model of the quantized GPU road, with weights kept in their block form in device memory
// (implemented by model/quantized_transformer.h). It carries the model's ModelConfig.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/model/decode_loop.h"

namespace kestrune::core {

class QuantizedCudaBackend;
struct QuantizedGpuTensor;

class QuantizedModel {
public:
    virtual ~QuantizedModel() = default;
    virtual const ModelConfig& config() const = 0;
    // Bytes of the device buffers of the output projection and every layer's seven matrices.
    virtual std::uint64_t device_weight_bytes() const = 0;
    // The backend the model runs on (what kernel_diagnostics reports and the self-test runs on).
    virtual QuantizedCudaBackend& backend() const = 0;
    // The first layer's query weight, which the self-test multiplies; null without layers.
    virtual const QuantizedGpuTensor* first_query_weight() const = 0;
    // The quantized generation loop over one prompt.
    virtual Result<std::vector<std::uint32_t>, CallError> generate(std::span<const std::uint32_t> prompt,
                                                                   const GenerateConfig& config) const = 0;
};

}  // namespace kestrune::core
