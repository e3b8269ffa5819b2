// The model of the quantized GPU road: its configuration, its weights on the device, the device
// rotary tables and the backend it runs on, which it owns.
#pragma once

#include <memory>

#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/model/device_rope_tables.h"
#include "kestrune_core/src/model/quantized_model.h"
#include "kestrune_core/src/model/quantized_weights.h"

namespace kestrune::core {

class QuantizedTransformer final : public QuantizedModel {
public:
    // The rotary tables are uploaded per call, covering the positions that call can reach.
    QuantizedTransformer(ModelConfig config, QuantizedWeights weights, std::unique_ptr<QuantizedCudaBackend> backend)
        : config_(std::move(config)),
          weights_(std::move(weights)),
          rope_(config_.head_dim, config_.max_seq_len, config_.rope_freq_base),
          backend_(std::move(backend)) {}

    const ModelConfig& config() const override { return config_; }
    const QuantizedWeights& weights() const { return weights_; }
    // Shared by concurrent passes: its operations take its own locks.
    QuantizedCudaBackend& backend() const override { return *backend_; }
    std::uint64_t device_weight_bytes() const override { return weights_.matrix_bytes(); }
    const QuantizedGpuTensor* first_query_weight() const override {
        return weights_.layers.empty() ? nullptr : &weights_.layers.front().wq;
    }
    // The quantized generation loop (quantized_generate.cpp).
    Result<std::vector<std::uint32_t>, CallError> generate(std::span<const std::uint32_t> prompt,
                                                           const GenerateConfig& config) const override;
    // Device tables of at least min(positions, context length) rows.
    Result<std::shared_ptr<const UploadedRopeTables>, GpuBackendError> rope_tables(std::size_t positions) const {
        return rope_.covering(*backend_, positions);
    }

private:
    ModelConfig config_;
    QuantizedWeights weights_;
    DeviceRopeTables rope_;
    std::unique_ptr<QuantizedCudaBackend> backend_;
};

}  // namespace kestrune::core
