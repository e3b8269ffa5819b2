#include "kestrune_core/src/model/quantized_road.h"

#include "kestrune_core/src/model/quantized_road_checks.h"

namespace kestrune::core {

std::unique_ptr<QuantizedModel> try_quantized_road(const ModelConfig& config, const GgufFile& file,
                                                   const GgufMmap& mapping) {
    // The file is checked before the driver is opened: a file the road cannot take costs nothing.
    if (!admits_quantized_road(config, file.tensors)) return nullptr;
    auto backend = QuantizedCudaBackend::create();
    if (!backend) return nullptr;
    auto model = build_quantized_transformer(config, file, mapping, std::move(backend).value());
    if (!model) return nullptr;
    return std::move(model).value();
}

Result<std::unique_ptr<QuantizedTransformer>, std::string> build_quantized_transformer(
    const ModelConfig& config, const GgufFile& file, const GgufMmap& mapping,
    std::unique_ptr<QuantizedCudaBackend> backend) {
    if (!admits_quantized_road(config, file.tensors)) return err(std::string("the file's tensors do not fit the road"));
    KESTRUNE_TRY_ASSIGN(QuantizedWeights weights, upload_quantized_weights(config, file.tensors, mapping, *backend));
    return std::make_unique<QuantizedTransformer>(config, std::move(weights), std::move(backend));
}

}  // namespace kestrune::core
