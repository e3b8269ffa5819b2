/*
 * Reorders each head's rows in place through a copy of that one head, so the extra memory is
 * head_dim rows.
 */
#include "kestrune_core/src/model/head_row_order.h"

#include <algorithm>
#include <vector>

#include "common/checked.h"

namespace kestrune::core {

bool deinterleave_head_row_bytes(std::span<std::uint8_t> bytes, std::size_t rows, std::size_t heads,
                                 std::size_t head_dim) {
    const auto expected_rows = checked_mul(heads, head_dim);
    if (head_dim % 2 != 0 || !expected_rows || rows != *expected_rows) return false;
    // Zero rows (heads or head_dim 0) succeeds only for empty bytes and avoids dividing by zero
    // below.
    if (rows == 0) return bytes.empty();
    // Row length comes from the byte count; e.g. 8 rows over 256 bytes give 32-byte rows, while
    // 250 bytes fail the check below.
    const std::size_t row_bytes = bytes.size() / rows;
    if (row_bytes * rows != bytes.size()) return false;
    const std::size_t half = head_dim / 2;
    std::vector<std::uint8_t> head(head_dim * row_bytes);
    for (std::size_t h = 0; h < heads; ++h) {
        std::uint8_t* head_rows = bytes.data() + h * head.size();
        std::copy_n(head_rows, head.size(), head.begin());
        for (std::size_t i = 0; i < half; ++i) {
            // With head_dim 4, rows 0,1,2,3 become 0,2,1,3: even rows fill the first half, odd
            // rows the second.
            std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(2 * i * row_bytes), row_bytes,
                        head_rows + i * row_bytes);
            std::copy_n(head.begin() + static_cast<std::ptrdiff_t>((2 * i + 1) * row_bytes), row_bytes,
                        head_rows + (i + half) * row_bytes);
        }
    }
    return true;
}

}  // namespace kestrune::core
