// The weights of the quantized GPU road: every matrix on the device in its file's block
// encoding, norms and biases on the device as 32-bit floats, and the token embedding on the host
// as 32-bit floats (the forward pass gathers its rows there and uploads only those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/compute/quantized_cuda/quantized_gpu_tensor.h"
#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

struct QuantizedLayerWeights {
    QuantizedGpuTensor wq, wk, wv, wo, w_gate, w_up, w_down;
    DeviceBuffer attn_norm;
    DeviceBuffer ffn_norm;
    std::optional<DeviceBuffer> q_bias, k_bias, v_bias;
};

struct QuantizedWeights {
    Tensor token_embd;  // [vocabulary, hidden size] on the host
    QuantizedGpuTensor output;
    std::vector<QuantizedLayerWeights> layers;
    DeviceBuffer output_norm;

    // Bytes of the block-encoded matrices on the device: the output and each layer's seven.
    std::uint64_t matrix_bytes() const;
};

// Uploads the weights of a file that admits_quantized_road accepted. The query and key matrices
// (and biases) of "llama" files are brought to the half-split row order in a host copy first.
// The output matrix is "output.weight" when a description has that name, else the embedding's
// blocks; a bias is absent only when no description has its name. The error text says which
// tensor failed; the caller drops it and takes the 32-bit road.
Result<QuantizedWeights, std::string> upload_quantized_weights(const ModelConfig& config,
                                                               const std::vector<TensorInfo>& tensors,
                                                               const GgufMmap& mapping, QuantizedCudaBackend& backend);

// One matrix as stored, or with its rows reordered per head when `reorder_heads` is non-zero
// (the heads of a "llama" query or key projection, head_dim rows each).
Result<QuantizedGpuTensor, std::string> upload_quantized_tensor(std::string_view name,
                                                                const std::vector<TensorInfo>& tensors,
                                                                const GgufMmap& mapping, QuantizedCudaBackend& backend,
                                                                std::size_t reorder_heads = 0,
                                                                std::size_t head_dim = 0);

}  // namespace kestrune::core
