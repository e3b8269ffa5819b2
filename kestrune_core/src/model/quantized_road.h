// The quantized GPU road of a load, tried before the 32-bit road. Every failure on it (a file
// the road cannot take, no driver, no device, a kernel module or a weight that cannot be
// loaded) is silent and leaves the load to the 32-bit road.
#pragma once

#include <memory>
#include <string>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/model/quantized_model.h"
#include "kestrune_core/src/model/quantized_transformer.h"

namespace kestrune::core {

// The quantized model, or null when the road cannot be had.
std::unique_ptr<QuantizedModel> try_quantized_road(const ModelConfig& config, const GgufFile& file,
                                                   const GgufMmap& mapping);

// The weights of a file the road admits, uploaded through `backend`, and the model over them.
// The error text names the step that failed.
Result<std::unique_ptr<QuantizedTransformer>, std::string> build_quantized_transformer(
    const ModelConfig& config, const GgufFile& file, const GgufMmap& mapping,
    std::unique_ptr<QuantizedCudaBackend> backend);

}  // namespace kestrune::core
