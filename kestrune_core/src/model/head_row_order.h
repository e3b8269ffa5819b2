// The row order of "llama" query and key projections: their files store each head's rows for
// adjacent-pair rotation, while every rotation here pairs the two halves of a head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::core {

// Within each head of head_dim rows, new row i = row 2i and new row i + head_dim/2 = row 2i + 1,
// on `rows` rows of equal byte length (floats or whole blocks alike). False, leaving the bytes
// as they are, when head_dim is odd, rows is not heads x head_dim or the bytes are not whole rows.
bool deinterleave_head_row_bytes(std::span<std::uint8_t> bytes, std::size_t rows, std::size_t heads,
                                 std::size_t head_dim);

}  // namespace kestrune::core
