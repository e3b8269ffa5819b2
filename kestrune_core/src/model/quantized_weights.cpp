/*
 * Moves the weights of an admitted file onto the device for the quantized road.
 * upload_quantized_weights reads the embedding onto the host, uploads the final norm and the
 * output matrix, then calls upload_layer once per layer in index order. Each layer loads its norms
 * and any biases as 32-bit floats and its seven matrices through upload_quantized_tensor, which
 * copies a tensor's blocks to the host and uploads them unchanged, except that it reorders query
 * and key rows per head for "llama" files. The first failure stops the whole load, and its text
 * names the tensor.
 */
#include "kestrune_core/src/model/quantized_weights.h"

#include <utility>

#include "common/checked.h"
#include "kestrune_core/src/gguf/tensor_data.h"
#include "kestrune_core/src/model/head_row_order.h"
#include "kestrune_core/src/model/quantized_road_checks.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

namespace {

// A type that block_layout does not know falls back to this fixed layout instead of failing, so
// blocks_per_row below is always computed from some layout.
BlockLayout layout_of(GgmlType type) { return block_layout(type).value_or(BlockLayout{1, 4}); }

// Only "llama" files get their query and key rows (and biases) reordered; every other architecture
// is uploaded in file order.
bool stores_interleaved_rope(const ModelConfig& config) { return config.architecture == "llama"; }

// Turns the loader's error into its display text, the string error type every function here
// returns.
Result<std::vector<float>, std::string> load_floats(std::string_view name, const std::vector<TensorInfo>& tensors,
                                                    const GgufMmap& mapping) {
    auto t = GgufFile::tensor_f32(name, tensors, mapping);
    if (!t) return err(t.error().display());
    return std::move(t->data);
}

// `what` only labels the error, e.g. "GPU upload attn_norm L3: ...".
Result<DeviceBuffer, std::string> upload_floats(QuantizedCudaBackend& backend, std::span<const float> values,
                                                const std::string& what) {
    auto buffer = backend.upload(values);
    if (!buffer) return err("GPU upload " + what + ": " + buffer.error().display());
    return std::move(buffer).value();
}

// A bias is absent only when no description has its name; present, it must load and upload.
Result<std::optional<DeviceBuffer>, std::string> upload_bias(const std::string& name,
                                                             const std::vector<TensorInfo>& tensors,
                                                             const GgufMmap& mapping, QuantizedCudaBackend& backend,
                                                             std::size_t reorder_heads, std::size_t head_dim) {
    if (find_tensor(tensors, name) == nullptr) return std::optional<DeviceBuffer>();
    KESTRUNE_TRY_ASSIGN(std::vector<float> values, load_floats(name, tensors, mapping));
    // A bias holds one float per output row, so the row count given to the reorder is the value
    // count and each row is four bytes; e.g. 32 heads of 128 give 4096 rows.
    if (reorder_heads > 0) {
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(values.data()),
                                            values.size() * sizeof(float));
        if (!deinterleave_head_row_bytes(bytes, values.size(), reorder_heads, head_dim)) {
            return err(name + ": attention rows do not match head_count x head_dim");
        }
    }
    KESTRUNE_TRY_ASSIGN(DeviceBuffer buffer, upload_floats(backend, values, name));
    return std::optional<DeviceBuffer>(std::move(buffer));
}

Result<QuantizedLayerWeights, std::string> upload_layer(const ModelConfig& config, std::size_t index,
                                                        const std::vector<TensorInfo>& tensors,
                                                        const GgufMmap& mapping, QuantizedCudaBackend& backend) {
    // Per-layer names are "blk.<index>.<suffix>", e.g. "blk.3.attn_q.weight".
    const std::string prefix = "blk." + std::to_string(index) + ".";
    const bool reorder = stores_interleaved_rope(config);
    // A head count of zero means no reorder, so non-"llama" files pass zero. Query rows group into
    // attention heads and key rows into KV heads; value and output rows are never reordered, since
    // the rotation touches only queries and keys.
    const std::size_t q_heads = reorder ? config.num_attention_heads : 0;
    const std::size_t kv_heads = reorder ? config.num_kv_heads : 0;
    const std::size_t d = config.head_dim;
    const auto matrix = [&](const char* name, std::size_t heads = 0) {
        return upload_quantized_tensor(prefix + name, tensors, mapping, backend, heads, d);
    };
    const auto bias = [&](const char* name, std::size_t heads = 0) {
        return upload_bias(prefix + name, tensors, mapping, backend, heads, d);
    };

    // Both norms are read to the host before any matrix, so a missing norm fails before this layer
    // spends device memory; they are uploaded only after all seven matrices.
    KESTRUNE_TRY_ASSIGN(std::vector<float> attn_norm, load_floats(prefix + "attn_norm.weight", tensors, mapping));
    KESTRUNE_TRY_ASSIGN(std::vector<float> ffn_norm, load_floats(prefix + "ffn_norm.weight", tensors, mapping));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor wq, matrix("attn_q.weight", q_heads));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor wk, matrix("attn_k.weight", kv_heads));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor wv, matrix("attn_v.weight"));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor wo, matrix("attn_output.weight"));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor w_gate, matrix("ffn_gate.weight"));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor w_up, matrix("ffn_up.weight"));
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor w_down, matrix("ffn_down.weight"));
    KESTRUNE_TRY_ASSIGN(DeviceBuffer attn_norm_buffer, upload_floats(backend, attn_norm, "attn_norm L" + std::to_string(index)));
    KESTRUNE_TRY_ASSIGN(DeviceBuffer ffn_norm_buffer, upload_floats(backend, ffn_norm, "ffn_norm L" + std::to_string(index)));
    KESTRUNE_TRY_ASSIGN(std::optional<DeviceBuffer> q_bias, bias("attn_q.bias", q_heads));
    KESTRUNE_TRY_ASSIGN(std::optional<DeviceBuffer> k_bias, bias("attn_k.bias", kv_heads));
    KESTRUNE_TRY_ASSIGN(std::optional<DeviceBuffer> v_bias, bias("attn_v.bias"));
    // The aggregate order must follow QuantizedLayerWeights: seven matrices, attn_norm, ffn_norm,
    // then the three biases.
    return QuantizedLayerWeights{std::move(wq),       std::move(wk),     std::move(wv),
                                 std::move(wo),       std::move(w_gate), std::move(w_up),
                                 std::move(w_down),   std::move(attn_norm_buffer), std::move(ffn_norm_buffer),
                                 std::move(q_bias),   std::move(k_bias), std::move(v_bias)};
}

}  // namespace

std::uint64_t QuantizedWeights::matrix_bytes() const {
    // Only block-encoded matrices on the device count: the output plus seven per layer. Norms,
    // biases and the host embedding are left out.
    std::uint64_t total = output.data.bytes();
    for (const QuantizedLayerWeights& l : layers) {
        for (const QuantizedGpuTensor* m : {&l.wq, &l.wk, &l.wv, &l.wo, &l.w_gate, &l.w_up, &l.w_down}) {
            total += m->data.bytes();
        }
    }
    return total;
}

Result<QuantizedGpuTensor, std::string> upload_quantized_tensor(std::string_view name,
                                                                const std::vector<TensorInfo>& tensors,
                                                                const GgufMmap& mapping, QuantizedCudaBackend& backend,
                                                                std::size_t reorder_heads, std::size_t head_dim) {
    auto extent = locate_tensor(name, tensors, mapping);
    if (!extent) return err(extent.error().display());
    const TensorInfo* info = extent->info;
    // A host copy: the reorder works on it, and the file may be read rather than mapped.
    std::vector<std::uint8_t> bytes(extent->bytes);
    if (auto read = read_tensor_bytes(mapping, *extent, 0, bytes); !read) return err(read.error().display());

    // Reversing dims puts the outermost first: shape[0] is the row count and shape[1] the values
    // per row.
    std::vector<std::uint64_t> shape(info->dims.rbegin(), info->dims.rend());
    const std::uint64_t num_elements = extent->elements;
    // A one-dimensional tensor counts as a single row of all its values.
    const std::uint64_t row_length = shape.size() >= 2 ? shape[1] : num_elements;
    // Whole block-encoded rows move, so only shape[0] and the head layout matter; e.g. a query
    // matrix of 32 heads with head_dim 128 must have 4096 rows. A tensor with no dims fails here
    // instead of reading shape[0].
    if (reorder_heads > 0 && (shape.empty() || !deinterleave_head_row_bytes(bytes, shape[0], reorder_heads, head_dim))) {
        return err(std::string(name) + ": attention rows do not match head_count x head_dim");
    }

    auto data = backend.device().upload(std::as_bytes(std::span(bytes)));
    if (!data) {
        return err("GPU upload failed for " + std::string(name) + ": " +
                   GpuBackendError::driver(std::move(data).error()).display());
    }
    // Row length over values per block, e.g. a Q4_K row of 4096 values at 256 per block gives 16.
    // The division truncates, so rows must already be known to be whole multiples, as
    // admits_quantized_road checks.
    return QuantizedGpuTensor{.shape = std::move(shape),
                              .data = std::move(data).value(),
                              .num_elements = num_elements,
                              .blocks_per_row = row_length / layout_of(info->ggml_type).elements,
                              .ggml_type = info->ggml_type};
}

Result<QuantizedWeights, std::string> upload_quantized_weights(const ModelConfig& config,
                                                               const std::vector<TensorInfo>& tensors,
                                                               const GgufMmap& mapping, QuantizedCudaBackend& backend) {
    KESTRUNE_TRY_ASSIGN(std::vector<float> embedding, load_floats("token_embd.weight", tensors, mapping));
    const TensorInfo* embedding_info = find_tensor(tensors, "token_embd.weight");
    // Reversed dims give the [vocabulary, hidden size] shape the forward pass gathers rows from.
    Tensor token_embd{std::move(embedding), {embedding_info->dims.rbegin(), embedding_info->dims.rend()}};
    KESTRUNE_TRY_ASSIGN(std::vector<float> output_norm, load_floats("output_norm.weight", tensors, mapping));
    KESTRUNE_TRY_ASSIGN(DeviceBuffer output_norm_buffer, upload_floats(backend, output_norm, "output_norm"));
    // The output matrix is never reordered; without "output.weight" this uploads the embedding's
    // blocks, so that tensor lives both as host floats and as device blocks.
    KESTRUNE_TRY_ASSIGN(QuantizedGpuTensor output,
                        upload_quantized_tensor(output_matrix_name(tensors), tensors, mapping, backend));

    std::vector<QuantizedLayerWeights> layers;
    layers.reserve(config.num_layers);
    // layers[i] holds the tensors named "blk.i.".
    for (std::size_t i = 0; i < config.num_layers; ++i) {
        KESTRUNE_TRY_ASSIGN(QuantizedLayerWeights layer, upload_layer(config, i, tensors, mapping, backend));
        layers.push_back(std::move(layer));
    }
    return QuantizedWeights{std::move(token_embd), std::move(output), std::move(layers), std::move(output_norm_buffer)};
}

}  // namespace kestrune::core
