// The block layouts the matrix kernels read and the Q4_K scale unpack, shared with the host
// (quant/blocks.h, quant/k_scales.h), and the sizes the kernels index with.
#pragma once

#include "kestrune_core/src/quant/blocks.h"
#include "kestrune_core/src/quant/k_scales.h"

using kestrune::core::BlockQ4K;
using kestrune::core::BlockQ6K;
using kestrune::core::k_sub_block_scale;
using kestrune::core::KSubBlockScale;
using kestrune::core::Q8ActivationBlock;

constexpr int q4k_block_bytes = sizeof(BlockQ4K);
constexpr int q6k_block_bytes = sizeof(BlockQ6K);
constexpr int super_block_elements = static_cast<int>(kestrune::core::kKBlockValues);
constexpr int activation_block_elements = 32;
