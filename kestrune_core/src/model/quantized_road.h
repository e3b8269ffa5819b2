// The quantized GPU road of a load, tried before the 32-bit road. Every failure on it (no
// driver, no device, a kernel module or a weight that cannot be loaded) is silent and leaves
// the load to the 32-bit road.
#pragma once

#include <memory>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/loaded_model.h"
#include "kestrune_core/src/model/config.h"

namespace kestrune::core {

// The quantized model, or null when the road cannot be had. The GPU work plugs in here; until
// it exists the road is unavailable on every machine.
std::unique_ptr<QuantizedModel> try_quantized_road(const ModelConfig& config, const GgufFile& file,
                                                   const GgufMmap& mapping);

}  // namespace kestrune::core
