// What the engine holds after a successful load: the quantized GPU model or the 32-bit
// Transformer. Both carry the model's ModelConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/generate.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/model/transformer.h"

namespace kestrune::core {

class QuantizedCudaBackend;

// The model of the quantized GPU road, with weights kept in their block form in device memory.
// The GPU work implements it; nothing builds one yet (see model/quantized_road.h).
class QuantizedModel {
public:
    virtual ~QuantizedModel() = default;
    virtual const ModelConfig& config() const = 0;
    // Bytes of the device buffers of the output projection and every layer's seven matrices.
    virtual std::uint64_t device_weight_bytes() const = 0;
    // The backend the model runs on (what kernel_diagnostics reports).
    virtual const QuantizedCudaBackend& backend() const = 0;
    // The quantized generation loop over one prompt.
    virtual Result<std::vector<std::uint32_t>, CallError> generate(std::span<const std::uint32_t> prompt,
                                                                   const GenerateConfig& config) const = 0;
};

using LoadedModel = std::variant<std::unique_ptr<QuantizedModel>, Transformer>;

inline const ModelConfig& model_config(const LoadedModel& model) {
    if (const auto* q = std::get_if<std::unique_ptr<QuantizedModel>>(&model)) return (*q)->config();
    return std::get<Transformer>(model).config();
}

}  // namespace kestrune::core
