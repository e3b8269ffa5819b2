/*
 * Reads a GGUF file into an in-memory model. build_model parses the header, derives the config and
 * maps the data. When the quantized path yields a model, that model is returned. Otherwise every
 * weight is read as 32-bit floats: the token embedding, the output norm, the output head, then
 * each layer through LayerLoader in a fixed order. A fingerprint for the prefix store is read only
 * when a store is given. Weight-reading failures become runtime errors carrying their display
 * text, and allocation failures become out_of_memory.
 */
#include "kestrune_core/src/loader.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/checked.h"
#include "kestrune_core/src/gguf/tensor_data.h"
#include "kestrune_core/src/model/head_row_order.h"
#include "kestrune_core/src/model/quantized_road.h"

namespace kestrune::core {

namespace {

// Keeps the device-independent description of a weight failure as the runtime error's text.
CallError weight_error(const WeightLoadError& e) { return runtime_error(e.display()); }

const char* const kRowsMismatch = "Config error: attention rows do not match head_count x head_dim";

Result<TensorExtent, CallError> locate(const std::string& name, const std::vector<TensorInfo>& tensors,
                                       const GgufMmap& file) {
    auto t = locate_tensor(name, tensors, file);
    if (!t) return err(weight_error(t.error()));
    return *t;
}

Result<Tensor, CallError> load(const std::string& name, const std::vector<TensorInfo>& tensors, const GgufMmap& file) {
    KESTRUNE_TRY_ASSIGN(const TensorExtent extent, locate(name, tensors, file));
    auto t = read_tensor_f32(file, extent);
    if (!t) return err(weight_error(t.error()));
    return std::move(t).value();
}

// A product matrix without rows or columns would only fail (or divide by zero) at the first
// generation; it is refused here, named with its dimensions in the file's order.
Status<CallError> require_rows_and_columns(const std::string& name, const Shape& shape) {
    // Only two-dimensional shapes are tested here; any other rank passes and is refused later by
    // load_matrix. The message lists shape[1] before shape[0].
    if (shape.size() == 2 && (shape[0] == 0 || shape[1] == 0)) {
        return err(runtime_error("Config error: " + name + " has a dimension of 0: " + shape_text({shape[1], shape[0]})));
    }
    return {};
}

Status<CallError> check_head_rows(const Shape& shape, std::size_t heads, std::size_t head_dim) {
    const auto rows = checked_mul(heads, head_dim);
    // The rows must equal heads x head_dim, and head_dim must be even so that each head splits
    // into two equal halves. For example, 32 heads of 128 need 4096 rows. An overflowing product
    // also fails.
    if (shape.empty() || head_dim % 2 != 0 || !rows || shape[0] != *rows) return err(runtime_error(kRowsMismatch));
    return {};
}

// A matrix read from the file straight into its [inputs, outputs] form. head_dim > 0: a query or
// key projection of a "llama" file, whose rows are reordered on the way. The checks come in the
// order in which a separate read, reorder and transposition would meet them.
Result<Tensor, CallError> load_matrix(const std::string& name, const std::vector<TensorInfo>& tensors,
                                      const GgufMmap& file, std::size_t heads = 0, std::size_t head_dim = 0) {
    KESTRUNE_TRY_ASSIGN(const TensorExtent extent, locate(name, tensors, file));
    // The element type is checked before the shape, so an unexpandable type is reported first.
    if (auto expandable = require_expandable(extent); !expandable) return err(weight_error(expandable.error()));
    const Shape shape = host_shape(*extent.info);
    KESTRUNE_TRY(require_rows_and_columns(name, shape));
    if (head_dim > 0) {
        KESTRUNE_TRY(check_head_rows(shape, heads, head_dim));
    }
    if (shape.size() != 2) {
        return err(internal_error("transpose_2d: expected a two-dimensional tensor, got shape " + shape_text(shape)));
    }
    // head_dim 0 reads the matrix without reordering any rows.
    auto t = read_matrix_transposed(file, extent, head_dim);
    if (!t) return err(weight_error(t.error()));
    return std::move(t).value();
}

// A bias is absent only when no tensor has its name; any other failure ends the load.
Result<std::optional<Tensor>, CallError> load_bias(const std::string& name, const std::vector<TensorInfo>& tensors,
                                                   const GgufMmap& file) {
    auto extent = locate_tensor(name, tensors, file);
    // Only TensorNotFound means the bias is absent; a read or type failure is returned as an
    // error.
    if (!extent && extent.error().kind() == WeightLoadError::Kind::TensorNotFound) return std::optional<Tensor>();
    if (!extent) return err(weight_error(extent.error()));
    auto t = read_tensor_f32(file, *extent);
    if (!t) return err(weight_error(t.error()));
    return std::optional<Tensor>(std::move(t).value());
}

// The rows of "llama" query and key projections are stored for adjacent-pair rotation; the
// rotation here pairs halves, so such rows are reordered once at load.
bool stores_interleaved_rope(const ModelConfig& config) { return config.architecture == "llama"; }

class LayerLoader {
public:
    LayerLoader(const ModelConfig& config, const std::vector<TensorInfo>& tensors, const GgufMmap& file,
                std::size_t layer)
        : config_(config), tensors_(tensors), file_(file), prefix_("blk." + std::to_string(layer) + ".") {}

    Result<LayerWeights, CallError> load_all() {
        LayerWeights w;
        // The order in which a layer's tensors are read: the first failure is the one reported.
        KESTRUNE_TRY(matrix("attn_q.weight", w.wq, config_.num_attention_heads));
        KESTRUNE_TRY(matrix("attn_k.weight", w.wk, config_.num_kv_heads));
        KESTRUNE_TRY(matrix("attn_v.weight", w.wv));
        KESTRUNE_TRY(matrix("attn_output.weight", w.wo));
        KESTRUNE_TRY(matrix("ffn_gate.weight", w.w_gate));
        KESTRUNE_TRY(matrix("ffn_up.weight", w.w_up));
        KESTRUNE_TRY(matrix("ffn_down.weight", w.w_down));
        KESTRUNE_TRY(vector("attn_norm.weight", w.attn_norm));
        KESTRUNE_TRY(bias("attn_q.bias", w.bq, config_.num_attention_heads));
        KESTRUNE_TRY(bias("attn_k.bias", w.bk, config_.num_kv_heads));
        KESTRUNE_TRY(bias("attn_v.bias", w.bv));
        KESTRUNE_TRY(vector("ffn_norm.weight", w.ffn_norm));
        return w;
    }

private:
    // heads > 0: a query or key projection, reordered for "llama" files.
    Status<CallError> matrix(const char* name, Tensor& out, std::size_t heads = 0) {
        // head_dim stays 0 for value, output and feed-forward matrices and for non-"llama" files,
        // which turns the reorder off.
        const std::size_t head_dim = heads > 0 && stores_interleaved_rope(config_) ? config_.head_dim : 0;
        KESTRUNE_TRY_ASSIGN(out, load_matrix(prefix_ + name, tensors_, file_, heads, head_dim));
        return {};
    }

    Status<CallError> vector(const char* name, Tensor& out) {
        KESTRUNE_TRY_ASSIGN(out, load(prefix_ + name, tensors_, file_));
        return {};
    }

    Status<CallError> bias(const char* name, std::optional<Tensor>& out, std::size_t heads = 0) {
        KESTRUNE_TRY_ASSIGN(out, load_bias(prefix_ + name, tensors_, file_));
        // The bias rows are reordered the same way as the matrix rows, so each query or key output
        // still meets its own bias.
        if (out && heads > 0 && stores_interleaved_rope(config_)) {
            return deinterleave_head_rows(*out, heads, config_.head_dim);
        }
        return {};
    }

    const ModelConfig& config_;
    const std::vector<TensorInfo>& tensors_;
    const GgufMmap& file_;
    std::string prefix_;
};

// The prefix cache's fingerprint of the open file, read with copies like the weights.
Result<ModelFingerprint, CallError> fingerprint_file(const PromptPrefixStore& store, const GgufMmap& file) {
    std::optional<GgufError> failure;
    // Returns false on a failed read so that the fingerprint fails, keeping the latest read error
    // for the message.
    const FileBytesReader read = [&](std::uint64_t offset, std::span<std::byte> out) {
        auto r = file.read_at(offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        if (!r) failure = std::move(r).error();
        return r.ok();
    };
    auto fingerprint = store.fingerprint(file.len(), file.data_offset(), read);
    // If no read error was recorded, the failure is reported as an I/O error with kFileShrank.
    if (!fingerprint) return err(runtime_error(failure.value_or(GgufError::io(kFileShrank)).display()));
    return *fingerprint;
}

}  // namespace

Result<Tensor, CallError> transpose_2d(const Tensor& t) {
    if (t.shape.size() != 2) {
        return err(internal_error("transpose_2d: expected a two-dimensional tensor, got shape " + shape_text(t.shape)));
    }
    const std::size_t r = t.shape[0], c = t.shape[1];
    // An overflowing r * c never equals the data size, so it fails here too.
    if (checked_mul(r, c) != t.data.size()) {
        return err(internal_error("transpose_2d: " + std::to_string(t.data.size()) + " values for shape " +
                                  shape_text(t.shape)));
    }
    // Element (i, j) moves to (j, i). With r = 2 and c = 3, t[1][2] at index 5 goes to out[2 * 2 +
    // 1], which is also 5.
    Tensor out{std::vector<float>(r * c), {c, r}};
    // Tiles keep both the rows read and the rows written in cache.
    constexpr std::size_t kTile = 32;
    for (std::size_t i0 = 0; i0 < r; i0 += kTile) {
        for (std::size_t j0 = 0; j0 < c; j0 += kTile) {
            // Tiles at the right and bottom edges are clipped to the matrix.
            const std::size_t i1 = std::min(r, i0 + kTile), j1 = std::min(c, j0 + kTile);
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) out.data[j * r + i] = t.data[i * c + j];
        }
    }
    return out;
}

Status<CallError> deinterleave_head_rows(Tensor& t, std::size_t heads, std::size_t head_dim) {
    KESTRUNE_TRY(check_head_rows(t.shape, heads, head_dim));
    // Reorders the rows in place through a byte view of the tensor's float storage.
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(t.data.data()), t.data.size() * sizeof(float));
    if (!deinterleave_head_row_bytes(bytes, t.shape[0], heads, head_dim)) return err(runtime_error(kRowsMismatch));
    return {};
}

Result<ModelWeights, CallError> load_f32_weights(const ModelConfig& config, const std::vector<TensorInfo>& tensors,
                                                 const GgufMmap& mapping) {
    ModelWeights w;
    KESTRUNE_TRY_ASSIGN(w.token_embd, load("token_embd.weight", tensors, mapping));
    KESTRUNE_TRY_ASSIGN(w.output_norm, load("output_norm.weight", tensors, mapping));

    // Tied embeddings: no "output.weight", the embedding table serves as the output head.
    const bool tied = !std::any_of(tensors.begin(), tensors.end(), [](const TensorInfo& t) { return t.name == "output.weight"; });
    KESTRUNE_TRY_ASSIGN(w.output, load_matrix(tied ? "token_embd.weight" : "output.weight", tensors, mapping));

    // Layers load in order; the first failure ends the load and discards the layers already read.
    for (std::size_t i = 0; i < config.num_layers; ++i) {
        KESTRUNE_TRY_ASSIGN(LayerWeights layer, LayerLoader(config, tensors, mapping, i).load_all());
        w.layers.push_back(std::move(layer));
    }
    return w;
}

Result<LoadedModel, CallError> build_model(const std::filesystem::path& path, const PromptPrefixStore* store) {
    try {
        auto file = GgufFile::parse_file(path);
        if (!file) return err(runtime_error(file.error().display()));
        auto config = ModelConfig::from_gguf(*file);
        if (!config) return err(runtime_error(config.error().display()));
        auto mapping = map_model_file(path, file->data_offset);
        if (!mapping) return err(runtime_error(mapping.error().display()));

        // The quantized path takes precedence, and the prefix store is not consulted for it.
        if (auto quantized = try_quantized_road(*config, *file, *mapping)) return LoadedModel(std::move(quantized));

        KESTRUNE_TRY_ASSIGN(ModelWeights weights, load_f32_weights(*config, file->tensors, *mapping));
        // Without a store, the fingerprint stays value-initialized.
        ModelFingerprint fingerprint{};
        if (store != nullptr) {
            KESTRUNE_TRY_ASSIGN(fingerprint, fingerprint_file(*store, *mapping));
        }
        return LoadedModel(std::in_place_type<Transformer>,
                           Transformer::build(std::move(config).value(), std::move(weights), fingerprint));
    } catch (const std::bad_alloc&) {
        return err(out_of_memory("not enough memory to build the model"));
    } catch (const std::length_error&) {
        return err(out_of_memory("not enough memory to build the model"));
    }
}

}  // namespace kestrune::core
