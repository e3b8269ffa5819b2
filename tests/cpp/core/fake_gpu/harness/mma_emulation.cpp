/*
 * Emulates the warp's m16n8k32 signed-byte multiply. A first pass unpacks all 32 lanes' packed
 * fragments into full A (16 x 32) and B (32 x 8) matrices of sign-extended ints. A second pass
 * computes each lane's four accumulator entries from those matrices and writes them over c.
 */
#include "tests/cpp/core/fake_gpu/harness/mma_emulation.h"

#include <cstdint>

namespace kestrune::test {

void multiply_m16n8k32_s8(MmaOperands& operands) {
    std::array<std::array<int, 32>, 16> a{};
    std::array<std::array<int, 8>, 32> b{};
    // Extracts byte i of the word, lowest byte first, sign-extended through signed char; for
    // example, 0x000000ff gives -1 for i = 0.
    auto byte = [](unsigned word, int i) { return static_cast<int>(static_cast<signed char>(word >> (8 * i))); };
    for (int lane = 0; lane < 32; ++lane) {
        const auto& fa = operands.a[lane];
        const auto& fb = operands.b[lane];
        const int g = lane / 4;
        const int t = lane % 4;
        for (int i = 0; i < 4; ++i) {
            a[g][4 * t + i] = byte(fa[0], i);
            a[g + 8][4 * t + i] = byte(fa[1], i);
            a[g][16 + 4 * t + i] = byte(fa[2], i);
            a[g + 8][16 + 4 * t + i] = byte(fa[3], i);
            b[4 * t + i][g] = byte(fb[0], i);
            b[16 + 4 * t + i][g] = byte(fb[1], i);
        }
    }
    for (int lane = 0; lane < 32; ++lane) {
        const int g = lane / 4;
        const int t = lane % 4;
        const int rows[4] = {g, g, g + 8, g + 8};
        const int cols[4] = {2 * t, 2 * t + 1, 2 * t, 2 * t + 1};
        for (int i = 0; i < 4; ++i) {
            // Summing in 64 bits and then truncating through uint32_t makes the 32-bit result
            // wrap.
            std::int64_t sum = operands.c[lane][i];
            for (int k = 0; k < 32; ++k) sum += a[rows[i]][k] * b[k][cols[i]];
            operands.c[lane][i] = static_cast<int>(static_cast<std::uint32_t>(sum));
        }
    }
}

}  // namespace kestrune::test
