// The block layouts the matrix kernels read, shared with the host (quant/blocks.h), and the
// sizes the kernels index with.
#pragma once

#include "kestrune_core/src/quant/blocks.h"

using kestrune::core::BlockQ4K;
using kestrune::core::BlockQ6K;
using kestrune::core::Q8ActivationBlock;

constexpr int q4k_block_bytes = sizeof(BlockQ4K);
constexpr int q6k_block_bytes = sizeof(BlockQ6K);
constexpr int super_block_elements = 256;
constexpr int activation_block_elements = 32;
