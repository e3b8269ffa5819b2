/*
 * Builds the cosine and sine tables for rotary embedding and applies the rotation on the host.
 * RopeTables::build fills max_seq_len rows of head_dim / 2 angles. GrowingRopeTables wraps it,
 * replacing a shared_ptr to immutable tables with a larger one under its mutex, so callers still
 * holding older tables keep valid data. apply_rope validates the length of x and the table
 * coverage, through rope_tables_cover, before rotating anything.
 */
#include "kestrune_core/src/rope.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "common/checked.h"
#include "kestrune_core/src/physical_memory.h"

namespace kestrune::core {

RopeTables RopeTables::build(std::size_t head_dim, std::size_t max_seq_len, float theta) {
    const std::size_t half = head_dim / 2;
    const auto count = checked_mul(max_seq_len, half);
    // Two tables of count floats each. An overflow in either multiply, or a size beyond physical
    // memory, throws before any allocation.
    const auto bytes = checked_mul(checked_mul(count.value_or(SIZE_MAX), 2), sizeof(float));
    if (!bytes || *bytes > physical_memory_bytes()) throw std::bad_alloc();
    RopeTables t;
    t.cos.assign(*count, 0.0f);
    t.sin.assign(*count, 0.0f);
    // An odd head_dim ignores its last value, since half rounds down. head_dim below 2 gives half
    // = 0, so both vectors are empty.
    if (max_seq_len == 0 || head_dim < 2) return t;
    // Double precision here so that the per-token work is table look-ups only.
    std::vector<double> inverse_frequency(half);
    for (std::size_t i = 0; i < half; ++i) {
        // Example: head_dim 4 and theta 10000 give inverse frequencies 1 and 1/100, so row p = 3
        // holds the angles 3 and 0.03.
        const double e = static_cast<double>(2 * i) / static_cast<double>(head_dim);
        inverse_frequency[i] = 1.0 / std::pow(static_cast<double>(theta), e);
    }
    for (std::size_t p = 0; p < max_seq_len; ++p) {
        for (std::size_t i = 0; i < half; ++i) {
            const double angle = inverse_frequency[i] * static_cast<double>(p);
            t.cos[p * half + i] = static_cast<float>(std::cos(angle));
            t.sin[p * half + i] = static_cast<float>(std::sin(angle));
        }
    }
    return t;
}

GrowingRopeTables::GrowingRopeTables(GrowingRopeTables&& other) noexcept
    : head_dim_(other.head_dim_), max_seq_len_(other.max_seq_len_), theta_(other.theta_),
      tables_(std::move(other.tables_)), rows_(other.rows_) {}

std::shared_ptr<const RopeTables> GrowingRopeTables::covering(std::size_t positions) const {
    // Requests beyond max_seq_len are clamped, so the table never exceeds it.
    const std::size_t wanted = std::min(positions, max_seq_len_);
    std::lock_guard lock(mutex_);
    if (tables_ && rows_ >= wanted) return tables_;
    // Doubling keeps a call that reaches a few positions more than the last from rebuilding.
    const std::size_t doubled = rows_ > max_seq_len_ / 2 ? max_seq_len_ : 2 * rows_;
    const std::size_t grown = std::max(wanted, doubled);
    // If build throws, tables_ and rows_ keep their old values, because nothing is assigned until
    // build returns.
    tables_ = std::make_shared<const RopeTables>(RopeTables::build(head_dim_, grown, theta_));
    rows_ = grown;
    return tables_;
}

std::size_t GrowingRopeTables::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

Status<CallError> rope_tables_cover(std::size_t seq_len, std::size_t head_dim, std::span<const float> cos,
                                    std::span<const float> sin, std::size_t start_pos) {
    const std::size_t half = head_dim / 2;
    const auto rows_needed = checked_add(start_pos, seq_len);
    // Counts rows by the shorter of the two tables. half = 0 gives 0 rows.
    const std::size_t table_rows = half == 0 ? 0 : std::min(cos.size(), sin.size()) / half;
    // An overflow of start_pos + seq_len also fails here.
    if (!rows_needed || *rows_needed > table_rows) {
        return err(internal_error("rope: position " + std::to_string(start_pos + seq_len - 1) +
                                  " is beyond the table of " + std::to_string(table_rows) + " positions"));
    }
    return {};
}

Status<CallError> apply_rope(std::span<float> x, std::size_t seq_len, std::size_t n_heads, std::size_t head_dim,
                             std::span<const float> cos, std::span<const float> sin, std::size_t start_pos) {
    // Nothing to rotate returns success before any validation.
    if (n_heads == 0 || seq_len == 0 || head_dim < 2) return {};
    const std::size_t half = head_dim / 2;
    const auto needed = checked_mul(checked_mul(seq_len, n_heads), head_dim);
    if (!needed || *needed > x.size()) {
        return err(internal_error("rope: " + std::to_string(x.size()) + " values are fewer than " +
                                  std::to_string(seq_len) + " rows of " + std::to_string(n_heads) + " heads of " +
                                  std::to_string(head_dim)));
    }
    if (auto covered = rope_tables_cover(seq_len, head_dim, cos, sin, start_pos); !covered) return covered;
    // Rotate-half pairs head[d] with head[half + d]. Both are read before either is written.
    // Example: angle pi/2 (c = 0, s = 1) maps (1, 2) to (-2, 1).
    for (std::size_t i = 0; i < seq_len; ++i) {
        const float* c = cos.data() + (start_pos + i) * half;
        const float* s = sin.data() + (start_pos + i) * half;
        for (std::size_t j = 0; j < n_heads; ++j) {
            float* head = x.data() + (i * n_heads + j) * head_dim;
            for (std::size_t d = 0; d < half; ++d) {
                const float x0 = head[d];
                const float x1 = head[half + d];
                head[d] = c[d] * x0 - s[d] * x1;
                head[half + d] = s[d] * x0 + c[d] * x1;
            }
        }
    }
    return {};
}

}  // namespace kestrune::core
