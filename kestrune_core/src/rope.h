// Rotary position embedding: cos/sin tables built once per model, and the host rotation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"

namespace kestrune::core {

struct RopeTables {
    // max_seq_len rows of head_dim / 2 values; row p, column i holds the angle p * theta^(-2i/head_dim).
    std::vector<float> cos;
    std::vector<float> sin;

    // Empty tables when max_seq_len is 0 or head_dim is below 2. Throws std::bad_alloc when the
    // tables do not fit in memory.
    static RopeTables build(std::size_t head_dim, std::size_t max_seq_len, float theta);
};

// Rotates x, laid out [seq_len][n_heads][head_dim], in place: value d of a head is paired with
// value d + head_dim/2 of the same head (rotate-half), rows numbered from start_pos. A position
// beyond the tables or an x shorter than the layout fails before anything changes.
Status<CallError> apply_rope(std::span<float> x, std::size_t seq_len, std::size_t n_heads, std::size_t head_dim,
                             std::span<const float> cos, std::span<const float> sin, std::size_t start_pos);

}  // namespace kestrune::core
