// Which files the quantized GPU road can take, decided from the tensor descriptions alone, before
// any driver is opened: the matrix product reads only Q4_K and Q6_K blocks whole rows at a time,
// and the forward pass trusts the shapes, so anything else goes to the 32-bit road.
#pragma once

#include <vector>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/model/config.h"

namespace kestrune::core {

// The description of that name that a load reads (the first in file order), or null.
const TensorInfo* find_tensor(const std::vector<TensorInfo>& tensors, std::string_view name);

// The name of the output matrix: "output.weight" when a description has that name, else the
// tied "token_embd.weight".
const char* output_matrix_name(const std::vector<TensorInfo>& tensors);

// True when every layer's seven matrices and the output matrix are Q4_K or Q6_K of exactly two
// dimensions with rows of a multiple of 256 values and the shapes the configuration implies, the
// embedding is a matrix of hidden-size columns, the norms and present biases hold the values they must, and
// a "llama" head size is even.
bool admits_quantized_road(const ModelConfig& config, const std::vector<TensorInfo>& tensors);

}  // namespace kestrune::core
