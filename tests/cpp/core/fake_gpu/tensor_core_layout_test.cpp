// The tensor-core multiply's fragment layout held to the instruction set's tables for
// mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32, not to a convention the kernel and the
// emulation share: the emulation, and the operands the q4k_mma kernel hands it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_prelude.h"
#include "tests/cpp/core/fake_gpu/harness/harness.h"
#include "tests/cpp/core/fake_gpu/harness/kernels.h"

namespace kestrune::test {
namespace {

struct Position {
    int row;
    int col;
    bool operator==(const Position&) const = default;
};

// The tables' formulas: groupID = %laneid >> 2, threadID_in_group = %laneid % 4. Element i of a
// fragment is byte i % 4 (least significant first) of register i / 4 for the signed bytes of A
// (a0..a15) and B (b0..b7), and register i for the 32-bit C and D (c0..c3).
int group_id(int lane) { return lane >> 2; }
int thread_id_in_group(int lane) { return lane % 4; }

Position a_element(int lane, int i) {
    const int row = (i < 4 || (8 <= i && i < 12)) ? group_id(lane) : group_id(lane) + 8;
    const int col = i < 8 ? thread_id_in_group(lane) * 4 + (i & 0x3) : thread_id_in_group(lane) * 4 + (i & 0x3) + 16;
    return {row, col};
}

Position b_element(int lane, int i) {
    const int row = i < 4 ? thread_id_in_group(lane) * 4 + (i & 0x3) : thread_id_in_group(lane) * 4 + (i & 0x3) + 16;
    return {row, group_id(lane)};
}

Position cd_element(int lane, int i) {
    const int row = i < 2 ? group_id(lane) : group_id(lane) + 8;
    return {row, thread_id_in_group(lane) * 2 + (i & 0x1)};
}

using MatrixA = std::array<std::array<int, 32>, 16>;  // [row][k]
using MatrixB = std::array<std::array<int, 8>, 32>;   // [k][column]
using MatrixC = std::array<std::array<int, 8>, 16>;   // [row][column]

int byte_of(unsigned word, int i) { return static_cast<signed char>(static_cast<std::uint8_t>(word >> (8 * i))); }

void put_byte(unsigned& word, int i, int value) {
    word = (word & ~(0xffu << (8 * i))) | (static_cast<unsigned>(static_cast<std::uint8_t>(value)) << (8 * i));
}

// Each lane's registers for logical matrices, by the tables.
MmaOperands fragments_of(const MatrixA& a, const MatrixB& b, const MatrixC& c) {
    MmaOperands out{};
    for (int lane = 0; lane < 32; ++lane) {
        for (int i = 0; i < 16; ++i) {
            const Position p = a_element(lane, i);
            put_byte(out.a[lane][i / 4], i % 4, a[p.row][p.col]);
        }
        for (int i = 0; i < 8; ++i) {
            const Position p = b_element(lane, i);
            put_byte(out.b[lane][i / 4], i % 4, b[p.row][p.col]);
        }
        for (int i = 0; i < 4; ++i) {
            const Position p = cd_element(lane, i);
            out.c[lane][i] = c[p.row][p.col];
        }
    }
    return out;
}

using Registers = std::array<std::array<int, 4>, 32>;

MatrixC matrix_of(const Registers& d) {
    MatrixC out{};
    for (int lane = 0; lane < 32; ++lane) {
        for (int i = 0; i < 4; ++i) {
            const Position p = cd_element(lane, i);
            out[p.row][p.col] = d[lane][i];
        }
    }
    return out;
}

// One warp passes the given registers to the multiply as they are.
void multiply_registers(const MmaOperands* in, Registers* d) {
    const unsigned lane = threadIdx.x;
    int out[4];
    mma_m16n8k32_s8(out, in->a[lane].data(), in->b[lane].data(), in->c[lane].data());
    for (int i = 0; i < 4; ++i) (*d)[lane][i] = out[i];
}

Registers emulated(const MmaOperands& operands) {
    Registers d{};
    const LaunchStatus status = launch(multiply_registers, {{1, 1, 1}, {32, 1, 1}}, &operands, &d);
    EXPECT_TRUE(status.ok()) << status.error();
    return d;
}

std::string at(int lane, int reg, int byte) {
    return "lane " + std::to_string(lane) + " register " + std::to_string(reg) + " byte " + std::to_string(byte);
}

// A single A byte set to 1, against B[k][n] = k + 1: D is k + 1 along the byte's row, 0 elsewhere.
TEST(TensorCoreLayout, EveryByteOfAIsTheTablesRowAndColumn) {
    MatrixB b{};
    for (int k = 0; k < 32; ++k) b[k].fill(k + 1);
    const MmaOperands base = fragments_of({}, b, {});
    for (int lane = 0; lane < 32; ++lane) {
        for (int i = 0; i < 16; ++i) {
            MmaOperands probe = base;
            put_byte(probe.a[lane][i / 4], i % 4, 1);
            const Position want = a_element(lane, i);
            MatrixC expected{};
            expected[want.row].fill(want.col + 1);
            EXPECT_EQ(matrix_of(emulated(probe)), expected)
                << "A " << at(lane, i / 4, i % 4) << " should be row " << want.row << ", column " << want.col;
        }
    }
}

// A single B byte set to 1, against A[m][k] = k + 1: D is k + 1 down the byte's column.
TEST(TensorCoreLayout, EveryByteOfBIsTheTablesRowAndColumn) {
    MatrixA a{};
    for (auto& row : a)
        for (int k = 0; k < 32; ++k) row[k] = k + 1;
    const MmaOperands base = fragments_of(a, {}, {});
    for (int lane = 0; lane < 32; ++lane) {
        for (int i = 0; i < 8; ++i) {
            MmaOperands probe = base;
            put_byte(probe.b[lane][i / 4], i % 4, 1);
            const Position want = b_element(lane, i);
            MatrixC expected{};
            for (auto& row : expected) row[want.col] = want.row + 1;
            EXPECT_EQ(matrix_of(emulated(probe)), expected)
                << "B " << at(lane, i / 4, i % 4) << " should be row " << want.row << ", column " << want.col;
        }
    }
}

// A[m][0] = m + 1, A[m][1] = 1, B[0][n] = 16, B[1][n] = n: the product is 16 (m + 1) + n, and
// C[m][n] = 1000 (8 m + n + 1) is added in place, so each D register tells its row and column.
TEST(TensorCoreLayout, EveryRegisterOfCAndDIsTheTablesRowAndColumn) {
    MatrixA a{};
    MatrixB b{};
    MatrixC c{};
    for (int m = 0; m < 16; ++m) {
        a[m][0] = m + 1;
        a[m][1] = 1;
        for (int n = 0; n < 8; ++n) c[m][n] = 1000 * (8 * m + n + 1);
    }
    for (int n = 0; n < 8; ++n) {
        b[0][n] = 16;
        b[1][n] = n;
    }
    const Registers d = emulated(fragments_of(a, b, c));
    for (int lane = 0; lane < 32; ++lane) {
        for (int i = 0; i < 4; ++i) {
            const Position p = cd_element(lane, i);
            EXPECT_EQ(d[lane][i], 16 * (p.row + 1) + p.col + 1000 * (8 * p.row + p.col + 1))
                << "D lane " << lane << " register " << i << " should be row " << p.row << ", column " << p.col;
        }
    }
}

TEST(TensorCoreLayout, RandomOperandsGiveTheIntegerProduct) {
    std::mt19937 random(21);
    std::uniform_int_distribution<int> byte(-128, 127);
    MatrixA a;
    MatrixB b;
    MatrixC c;
    for (auto& row : a)
        for (int& v : row) v = byte(random);
    for (auto& row : b)
        for (int& v : row) v = byte(random);
    for (auto& row : c)
        for (int& v : row) v = byte(random) * 4096;
    const MatrixC d = matrix_of(emulated(fragments_of(a, b, c)));
    for (int m = 0; m < 16; ++m) {
        for (int n = 0; n < 8; ++n) {
            int want = c[m][n];
            for (int k = 0; k < 32; ++k) want += a[m][k] * b[k][n];
            EXPECT_EQ(d[m][n], want) << m << ", " << n;
        }
    }
}

// The q4k_mma kernel's operands, read back through the tables: every A must be 16 consecutive
// weight rows of one sub-block (their 32 nibbles in order) and every B 8 consecutive tokens of the
// same activation block (their 32 bytes in order), and each (rows, tokens, block) is multiplied
// once. Which lane loads what is the kernel's business; what the registers mean is the ISA's.
TEST(TensorCoreLayout, TheQ4kKernelLoadsItsFragmentsInTheTablesLayout) {
    constexpr int N = 64;
    constexpr int M = 64;
    constexpr int blocks_per_row = 2;
    constexpr int K = 256 * blocks_per_row;
    constexpr int nb = K / 32;
    std::mt19937 random(22);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<BlockQ4K> weights(static_cast<std::size_t>(N) * blocks_per_row);
    for (BlockQ4K& w : weights) {
        w.d = 0x3c00;  // 1.0
        w.dmin = 0x3c00;
        for (auto& s : w.scales) s = static_cast<unsigned char>(byte(random));
        for (auto& q : w.qs) q = static_cast<unsigned char>(byte(random));
    }
    std::vector<Q8ActivationBlock> activations(static_cast<std::size_t>(M) * nb);
    for (Q8ActivationBlock& a : activations) {
        a.d = 1.0f;
        a.s = 0.0f;
        for (auto& q : a.q) q = static_cast<signed char>(byte(random) - 128);
    }

    using Row = std::array<int, 32>;
    std::map<Row, std::pair<int, int>> weight_rows;      // nibbles -> (weight row, activation block)
    std::map<Row, std::pair<int, int>> activation_rows;  // bytes -> (token, activation block)
    for (int n = 0; n < N; ++n) {
        for (int block = 0; block < nb; ++block) {
            const BlockQ4K& w = weights[static_cast<std::size_t>(n) * blocks_per_row + block / 8];
            const int g = block % 8;
            Row nibbles;
            for (int k = 0; k < 32; ++k) nibbles[k] = (w.qs[32 * (g / 2) + k] >> (4 * (g % 2))) & 15;
            weight_rows[nibbles] = {n, block};
        }
    }
    for (int t = 0; t < M; ++t) {
        for (int block = 0; block < nb; ++block) {
            Row bytes;
            for (int k = 0; k < 32; ++k) bytes[k] = activations[static_cast<std::size_t>(t) * nb + block].q[k];
            activation_rows[bytes] = {t, block};
        }
    }
    ASSERT_EQ(weight_rows.size(), static_cast<std::size_t>(N * nb));
    ASSERT_EQ(activation_rows.size(), static_cast<std::size_t>(M * nb));

    std::multiset<std::tuple<int, int, int>> multiplied;  // (first weight row, first token, block)
    int failures = 0;
    auto check = [&](const MmaOperands& operands) {
        MatrixA a{};
        MatrixB b{};
        for (int lane = 0; lane < 32; ++lane) {
            for (int i = 0; i < 16; ++i) {
                const Position p = a_element(lane, i);
                a[p.row][p.col] = byte_of(operands.a[lane][i / 4], i % 4);
            }
            for (int i = 0; i < 8; ++i) {
                const Position p = b_element(lane, i);
                b[p.row][p.col] = byte_of(operands.b[lane][i / 4], i % 4);
            }
        }
        const auto first_row = weight_rows.find(a[0]);
        Row column;
        for (int k = 0; k < 32; ++k) column[k] = b[k][0];
        const auto first_token = activation_rows.find(column);
        if (first_row == weight_rows.end() || first_token == activation_rows.end()) {
            if (failures++ < 3) ADD_FAILURE() << "A's row 0 or B's column 0 is no weight row or token of a sub-block";
            return;
        }
        const auto [row, block] = first_row->second;
        const auto [token, token_block] = first_token->second;
        bool whole = token_block == block;
        for (int r = 1; r < 16; ++r) {
            const auto found = weight_rows.find(a[r]);
            whole = whole && found != weight_rows.end() && found->second == std::pair{row + r, block};
        }
        for (int n = 1; n < 8; ++n) {
            for (int k = 0; k < 32; ++k) column[k] = b[k][n];
            const auto found = activation_rows.find(column);
            whole = whole && found != activation_rows.end() && found->second == std::pair{token + n, block};
        }
        if (!whole && failures++ < 3)
            ADD_FAILURE() << "the multiply of weight row " << row << ", token " << token << ", block " << block
                          << " does not hold 16 consecutive rows and 8 consecutive tokens of one block";
        multiplied.insert({row, token, block});
    };
    std::vector<float> y(static_cast<std::size_t>(M) * N);
    {
        const MmaObserver observer(check);
        const LaunchStatus status = launch(q4k_matmul_mma, {{N / 64, M / 64, 1}, {256, 1, 1}, 11264},
                                           reinterpret_cast<const unsigned char*>(weights.data()),
                                           activations.data(), y.data(), M, N, K, blocks_per_row);
        ASSERT_TRUE(status.ok()) << status.error();
    }
    std::multiset<std::tuple<int, int, int>> every;
    for (int row = 0; row < N; row += 16)
        for (int token = 0; token < M; token += 8)
            for (int block = 0; block < nb; ++block) every.insert({row, token, block});
    EXPECT_EQ(multiplied, every);
}

}  // namespace
}  // namespace kestrune::test
