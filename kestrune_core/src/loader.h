// load_model's build: parse the GGUF header, read the configuration, open the file, try the
// quantized road, else expand every weight to 32-bit floats and build the Transformer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/loaded_model.h"
#include "kestrune_core/src/model/weights.h"
#include "kestrune_core/src/prefix_cache/prompt_store.h"

namespace kestrune::core {

// The whole build of a load, without the interpreter lock. Errors carry the texts Python sees
// (RuntimeError); a build that runs out of memory is OutOfMemory. `store`, when given,
// fingerprints the model file for the prefix cache.
Result<LoadedModel, CallError> build_model(const std::filesystem::path& path, const PromptPrefixStore* store);

// The 32-bit weights: matrices transposed to [inputs, outputs]; for "llama" files the query and
// key rows (and biases) of each head reordered from adjacent pairs to halves first. Errors: the
// WeightLoadError's text, "Config error: attention rows do not match head_count x head_dim",
// or an Internal error for a matrix that is not two-dimensional.
Result<ModelWeights, CallError> load_f32_weights(const ModelConfig& config, const std::vector<TensorInfo>& tensors,
                                                 const GgufMmap& mapping);

// [r, c] -> [c, r]; an Internal error for a tensor that is not two-dimensional.
Result<Tensor, CallError> transpose_2d(const Tensor& t);

// Within each head of head_dim rows, new row i = row 2i and new row i + head_dim/2 = row 2i + 1.
// `t` is [heads * head_dim, columns] or, for a bias, [heads * head_dim].
Status<CallError> deinterleave_head_rows(Tensor& t, std::size_t heads, std::size_t head_dim);

}  // namespace kestrune::core
