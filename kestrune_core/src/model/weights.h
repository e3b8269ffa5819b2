// The host weights of the 32-bit model. Matrices are stored [inputs, outputs], so that every
// projection is activations x matrix; norms and biases are one-dimensional.
#pragma once

#include <optional>
#include <vector>

#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

// With H hidden size, Q = heads x head_dim, KV = KV heads x head_dim, I feed-forward size.
struct LayerWeights {
    Tensor attn_norm;             // [H]
    Tensor wq, wk, wv;            // [H, Q], [H, KV], [H, KV]
    Tensor wo;                    // [Q, H]
    Tensor ffn_norm;              // [H]
    Tensor w_gate, w_up;          // [H, I]
    Tensor w_down;                // [I, H]
    std::optional<Tensor> bq;     // [Q]
    std::optional<Tensor> bk;     // [KV]
    std::optional<Tensor> bv;     // [KV]
};

struct ModelWeights {
    Tensor token_embd;   // [V, H], rows gathered by token id
    Tensor output_norm;  // [H]
    Tensor output;       // [H, V]
    std::vector<LayerWeights> layers;
};

}  // namespace kestrune::core
