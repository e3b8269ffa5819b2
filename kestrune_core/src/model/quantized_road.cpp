/*
 * Returns null whatever it is given, so no load takes this road.
 */
#include "kestrune_core/src/model/quantized_road.h"

namespace kestrune::core {

std::unique_ptr<QuantizedModel> try_quantized_road(const ModelConfig&, const GgufFile&, const GgufMmap&) {
    return nullptr;
}

}  // namespace kestrune::core
