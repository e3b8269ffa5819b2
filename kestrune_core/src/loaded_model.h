// What the engine holds after a successful load: the quantized GPU model or the 32-bit
// Transformer. Both carry the model's ModelConfig.
#pragma once

#include <memory>
#include <variant>

#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/model/quantized_model.h"
#include "kestrune_core/src/model/transformer.h"

namespace kestrune::core {

using LoadedModel = std::variant<std::unique_ptr<QuantizedModel>, Transformer>;

inline const ModelConfig& model_config(const LoadedModel& model) {
    if (const auto* q = std::get_if<std::unique_ptr<QuantizedModel>>(&model)) return (*q)->config();
    return std::get<Transformer>(model).config();
}

}  // namespace kestrune::core
