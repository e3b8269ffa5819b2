// Rotary position embedding: the cos/sin tables of a model, and the host rotation.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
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

// The tables of one model, built when first needed and grown as positions are reached: a
// file's context length is only a claim, and no table is sized from it at load. Every row is
// computed by the same formula whatever the table's size, so a row holds the same bits as in
// RopeTables::build(head_dim, max_seq_len, theta). Safe to share between threads.
class GrowingRopeTables {
public:
    GrowingRopeTables(std::size_t head_dim, std::size_t max_seq_len, float theta)
        : head_dim_(head_dim), max_seq_len_(max_seq_len), theta_(theta) {}
    // Moved only while no other thread can see it (the model is being built).
    GrowingRopeTables(GrowingRopeTables&& other) noexcept;

    // Tables of at least min(positions, max_seq_len) rows, never changed once handed out; a
    // call that needs more builds new ones (at least twice the rows, at most max_seq_len)
    // under the lock. Throws std::bad_alloc when they do not fit in memory.
    std::shared_ptr<const RopeTables> covering(std::size_t positions) const;
    // Positions the current tables cover (0 before the first call).
    std::size_t rows() const;

private:
    std::size_t head_dim_;
    std::size_t max_seq_len_;
    float theta_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const RopeTables> tables_;
    mutable std::size_t rows_ = 0;  // positions the tables cover
};

// Fails with "rope: position {} is beyond the table of {} positions" unless the tables hold rows
// start_pos to start_pos + seq_len - 1 (head_dim >= 2, seq_len >= 1).
Status<CallError> rope_tables_cover(std::size_t seq_len, std::size_t head_dim, std::span<const float> cos,
                                    std::span<const float> sin, std::size_t start_pos);

// Rotates x, laid out [seq_len][n_heads][head_dim], in place: value d of a head is paired with
// value d + head_dim/2 of the same head (rotate-half), rows numbered from start_pos. A position
// beyond the tables or an x shorter than the layout fails before anything changes.
Status<CallError> apply_rope(std::span<float> x, std::size_t seq_len, std::size_t n_heads, std::size_t head_dim,
                             std::span<const float> cos, std::span<const float> sin, std::size_t start_pos);

}  // namespace kestrune::core
