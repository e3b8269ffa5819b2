/*
 * Tests the tensor operations. It covers the error type's two text forms, matmul_2d against a
 * double-precision product and for exact summation order, concurrent use, and the serial BLIS
 * library it links. It also covers gather_rows, add_broadcast, softmax_last_dim, rms_norm and
 * silu_elementwise_mul. A tensor is a flat float vector with a Shape. Fallible operations return a
 * result holding a TensorError. matmul_2d and gather_rows throw std::logic_error when data does
 * not fill its shape. Inputs come from random_tensor with fixed seeds, so each run sees the same
 * values.
 */
#include "kestrune_core/src/tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kestrune_core/src/cpu_kernels/sgemm.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using test::random_tensor;

// The product in double precision, as the reference for the library's product.
std::vector<double> reference_product(const Tensor& a, const Tensor& b) {
    // a is m by k and b is k by n, both row-major. Products are summed in double, so the reference
    // carries far less rounding than the float product.
    const std::size_t m = a.shape[0], k = a.shape[1], n = b.shape[1];
    std::vector<double> c(m * n, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t j = 0; j < n; ++j) c[i * n + j] += double(a.data[i * k + p]) * b.data[p * n + j];
    return c;
}

TEST(TensorError, DisplayAndDebugForms) {
    EXPECT_EQ(TensorError::empty().display(), "Empty tensor");
    EXPECT_EQ(TensorError::empty().debug(), "Empty");
    auto e = TensorError::shape_mismatch({4, 64}, {128, 32});
    EXPECT_EQ(e.display(), "Shape mismatch: expected [4, 64], got [128, 32]");
    EXPECT_EQ(e.debug(), "ShapeMismatch { expected: [4, 64], got: [128, 32] }");
    auto empty_got = TensorError::shape_mismatch({2}, {});
    EXPECT_EQ(empty_got.display(), "Shape mismatch: expected [2], got []");
    EXPECT_EQ(empty_got.debug(), "ShapeMismatch { expected: [2], got: [] }");
}

TEST(Matmul2d, MatchesDoublePrecisionProductOverShapes) {
    // Each entry is m, k, n, and the list includes single-row, single-inner and single-column
    // shapes.
    const std::size_t shapes[][3] = {{2, 3, 4}, {1, 896, 128}, {1, 5, 1}, {37, 53, 29}, {64, 256, 192}, {3, 1, 7}};
    std::uint32_t seed = 1;
    for (auto [m, k, n] : shapes) {
        Tensor a = random_tensor({m, k}, seed++), b = random_tensor({k, n}, seed++);
        auto c = matmul_2d(a, b);
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c->shape, (Shape{m, n}));
        auto want = reference_product(a, b);
        for (std::size_t i = 0; i < want.size(); ++i) {
            // The tolerance grows with k, the number of products summed, at 1e-5 per term; for k =
            // 896 it is 8.96e-3.
            ASSERT_NEAR(c->data[i], want[i], 1e-5 * double(k)) << m << "x" << k << "x" << n << " at " << i;
        }
    }
}

// Whole column slices and a partial one, row counts with and without a remainder of four.
TEST(Matmul2d, OneRowAddsRowsInIndexOrder) {
    const std::size_t shapes[][2] = {{300, 77}, {301, 4100}, {5, 8192 + 9}, {3, 2 * 8192}};
    for (auto [k, n] : shapes) {
        Tensor a = random_tensor({1, k}, 7), b = random_tensor({k, n}, 8);
        auto c = matmul_2d(a, b);
        ASSERT_TRUE(c.ok());
        // With one row of a, each output must equal, bit for bit, a float sum over p from 0 to k -
        // 1 in that order. So for m = 1 the product may not reorder its additions.
        for (std::size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t p = 0; p < k; ++p) sum += a.data[p] * b.data[p * n + j];
            ASSERT_EQ(c->data[j], sum) << k << "x" << n << " at " << j;
        }
    }
}

TEST(Matmul2d, ShapeErrorsAndEmptyDimensions) {
    Tensor a23 = random_tensor({2, 3}, 1);
    struct Case {
        const char* label;
        Tensor a, b;
        Shape expected, got;
    } failures[] = {
        {"inner dimensions differ", a23, random_tensor({4, 3}, 2), {2, 3}, {4, 3}},
        {"right operand 3-D", a23, random_tensor({3, 2, 2}, 3), {2}, {2, 3}},
        {"left operand 1-D", random_tensor({3}, 4), a23, {2}, {3}},
    };
    // Each refusal must carry exactly the expected and got shapes listed in its case.
    for (auto& c : failures) {
        auto r = matmul_2d(c.a, c.b);
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), TensorError::shape_mismatch(c.expected, c.got)) << c.label;
    }
    // Zero rows give a result of shape {0, 5} with no data.
    auto rows0 = matmul_2d(random_tensor({0, 3}, 5), random_tensor({3, 5}, 6));
    ASSERT_TRUE(rows0.ok());
    EXPECT_EQ(rows0->shape, (Shape{0, 5}));
    EXPECT_TRUE(rows0->data.empty());
    // A zero inner dimension is a sum of no terms, so the result is m by 3 with every entry 0.
    for (std::size_t m : {1, 4}) {
        auto inner0 = matmul_2d(Tensor{{}, {m, 0}}, Tensor{{}, {0, 3}});
        ASSERT_TRUE(inner0.ok());
        EXPECT_EQ(inner0->shape, (Shape{m, 3}));
        EXPECT_EQ(inner0->data, std::vector<float>(m * 3, 0.0f));
    }
    // Zero columns give shape {2, 0}.
    auto cols0 = matmul_2d(random_tensor({2, 3}, 7), Tensor{{}, {3, 0}});
    ASSERT_TRUE(cols0.ok());
    EXPECT_EQ(cols0->shape, (Shape{2, 0}));
}

TEST(Matmul2d, TensorsThatDoNotFillTheirShapeAreRefused) {
    // Five floats for a 2 by 3 shape, seven for a 3 by 2 shape, and three for a 2 by 2 table are
    // each refused by an exception, not by an error result.
    Tensor short_a{std::vector<float>(5), {2, 3}};
    EXPECT_THROW((void)matmul_2d(short_a, random_tensor({3, 2}, 1)), std::logic_error);
    EXPECT_THROW((void)matmul_2d(random_tensor({2, 3}, 1), Tensor{std::vector<float>(7), {3, 2}}), std::logic_error);
    std::vector<std::uint32_t> ids{1};
    EXPECT_THROW((void)Tensor::gather_rows(Tensor{std::vector<float>(3), {2, 2}}, ids), std::logic_error);
}

// Several threads multiply at once; each must get the bits it gets alone.
TEST(Matmul2d, ConcurrentCallsGiveTheSingleThreadedBits) {
    // Eight operand pairs per shape are multiplied alone first. Then eight threads each repeat
    // their own product 100 times and count any result whose data differs.
    const std::size_t shapes[][3] = {{64, 256, 192}, {1, 512, 384}, {17, 100, 33}};
    for (auto [m, k, n] : shapes) {
        std::vector<Tensor> as, bs, alone;
        for (std::uint32_t t = 0; t < 8; ++t) {
            as.push_back(random_tensor({m, k}, 100 + t));
            bs.push_back(random_tensor({k, n}, 200 + t));
            alone.push_back(matmul_2d(as.back(), bs.back()).value());
        }
        std::vector<int> mismatches(8, 0);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 100; ++round) {
                    if (matmul_2d(as[t], bs[t]).value().data != alone[t].data) ++mismatches[t];
                }
            });
        }
        for (auto& th : threads) th.join();
        for (std::size_t t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << m << "x" << k << "x" << n << " thread " << t;
    }
}

// Reads a whole file as text; here it reads /proc files.
std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Matmul2d, RunsOnTheSerialLibraryWithoutThreads) {
    ASSERT_TRUE(matmul_2d(random_tensor({8, 8}, 1), random_tensor({8, 8}, 2)).ok());
    // /proc/self/maps lists the files mapped into the process. The serial BLIS build must appear,
    // and no threaded BLIS or OpenBLAS may.
    const std::string maps = read_file("/proc/self/maps");
    EXPECT_NE(maps.find("/blis-serial/"), std::string::npos);
    EXPECT_EQ(maps.find("blis-pthread"), std::string::npos);
    EXPECT_EQ(maps.find("blis-openmp"), std::string::npos);
    EXPECT_EQ(maps.find("openblas"), std::string::npos);
    // /proc/self/status must show a single thread after a product has run, so no worker threads
    // remain.
    EXPECT_NE(read_file("/proc/self/status").find("Threads:\t1\n"), std::string::npos);
}

TEST(GatherRows, CopiesRowsAndRefusesBadIds) {
    Tensor table = random_tensor({10, 4}, 3);
    std::vector<std::uint32_t> ids{3, 0, 9, 3};
    // Ids may repeat and come in any order; row r of the result is table row ids[r].
    auto g = Tensor::gather_rows(table, ids);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->shape, (Shape{4, 4}));
    for (std::size_t r = 0; r < ids.size(); ++r)
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(g->data[r * 4 + j], table.data[ids[r] * 4 + j]);

    std::vector<std::uint32_t> bad{3, 10};
    // Id 10 equals the row count and is refused, even though id 3 before it is valid.
    auto e = Tensor::gather_rows(table, bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), TensorError::shape_mismatch({10}, {10}));

    // An empty id list gives a result of shape {0, 4} with no data.
    auto none = Tensor::gather_rows(table, {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->shape, (Shape{0, 4}));
    EXPECT_TRUE(none->data.empty());

    // A 1-D table is refused, and its own shape {10} is reported as got.
    auto flat = Tensor::gather_rows(random_tensor({10}, 4), ids);
    ASSERT_FALSE(flat.ok());
    EXPECT_EQ(flat.error(), TensorError::shape_mismatch({2}, {10}));

    // No rows of 2^40 values: the ids are refused before 4 TiB per id is reserved.
    const Tensor wide{{}, {0, std::size_t{1} << 40}};
    for (const std::vector<std::uint32_t>& refused : {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{7, 0}}) {
        auto r = Tensor::gather_rows(wide, refused);
        ASSERT_FALSE(r.ok());
        // The table has no rows, so every id is out of range. The error reports the row count 0 as
        // expected and the first id, 0 or 7, as got.
        EXPECT_EQ(r.error(), TensorError::shape_mismatch({0}, {refused[0]}));
    }
}

TEST(AddBroadcast, SameCountRowVectorAndMismatch) {
    Tensor a{{1, 2, 3, 4, 5, 6}, {2, 3}};
    // An operand with the same element count but a different shape is added elementwise in flat
    // order, and a keeps its 2 by 3 shape.
    ASSERT_TRUE(a.add_broadcast(Tensor{{10, 20, 30, 40, 50, 60}, {3, 2}}).ok());
    EXPECT_EQ(a.data, (std::vector<float>{11, 22, 33, 44, 55, 66}));
    EXPECT_EQ(a.shape, (Shape{2, 3}));

    Tensor rows{std::vector<float>(12, 1.0f), {4, 3}};
    // A 1-D operand as long as the last dimension is added to each row, giving 1+1, 1+2, 1+3.
    ASSERT_TRUE(rows.add_broadcast(Tensor{{1, 2, 3}, {3}}).ok());
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_EQ((std::vector<float>(rows.data.begin() + r * 3, rows.data.begin() + r * 3 + 3)),
                  (std::vector<float>{2, 3, 4}));

    Tensor unchanged{std::vector<float>(12, 1.0f), {4, 3}};
    // Four values match neither the count 12 nor the row length 3, so the call fails and a's data
    // stays as it was.
    auto s = unchanged.add_broadcast(Tensor{{1, 2, 3, 4}, {4}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), TensorError::shape_mismatch({4, 3}, {4}));
    EXPECT_EQ(unchanged.data, std::vector<float>(12, 1.0f));
}

TEST(SoftmaxLastDim, RunsInfinitiesNansAndShortTail) {
    Tensor x{{1, 2, 3, 0, 0, 0}, {2, 3}};
    softmax_last_dim(x);
    // In the first row the max, 3, is subtracted, leaving exponentials e^-2, e^-1 and 1 with sum
    // s. The row of zeros gives a third to each value.
    const float e1 = std::exp(-2.0f), e2 = std::exp(-1.0f), s = e1 + e2 + 1.0f;
    EXPECT_EQ(x.data[0], e1 / s);
    EXPECT_EQ(x.data[1], e2 / s);
    EXPECT_EQ(x.data[2], 1.0f / s);
    for (int i = 3; i < 6; ++i) EXPECT_FLOAT_EQ(x.data[i], 1.0f / 3.0f);

    Tensor all_neg_inf{{-kInf, -kInf}, {1, 2}};
    softmax_last_dim(all_neg_inf);
    EXPECT_TRUE(std::isnan(all_neg_inf.data[0]) && std::isnan(all_neg_inf.data[1]));

    Tensor with_nan{{0.0f, kNaN, 1.0f}, {3}};
    softmax_last_dim(with_nan);  // max 1 ignores the NaN; the NaN sum leaves the run unnormalised
    EXPECT_EQ(with_nan.data[0], std::exp(-1.0f));
    EXPECT_TRUE(std::isnan(with_nan.data[1]));
    EXPECT_EQ(with_nan.data[2], 1.0f);

    Tensor tail{{0, 0, 0, 0, 0}, {2, 2}};  // five values in runs of two: the last run is short
    softmax_last_dim(tail);
    // Each full run of two zeros gives 0.5 and 0.5, and the lone fifth value forms a run of one
    // and becomes 1.
    EXPECT_EQ(tail.data, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 1.0f}));

    Tensor scalar{{5.0f}, {}};
    softmax_last_dim(scalar);
    // A scalar with an empty shape is left as it was.
    EXPECT_EQ(scalar.data[0], 5.0f);

    Tensor zero_last{{}, {3, 0}};
    // A last dimension of zero throws std::invalid_argument rather than returning.
    EXPECT_THROW(softmax_last_dim(zero_last), std::invalid_argument);
}

TEST(RmsNorm, NormalisesThenWeighsRuns) {
    // The mean of squares is (9 + 16) / 2 = 12.5, and with eps 0 each value is divided by
    // sqrt(12.5).
    auto out = rms_norm(Tensor{{3, 4}, {1, 2}}, Tensor{{1, 1}, {2}}, 0.0f);
    const float r = std::sqrt(12.5f);
    EXPECT_EQ(out.data, (std::vector<float>{3 / r, 4 / r}));
    EXPECT_EQ(out.shape, (Shape{1, 2}));

    // The weight repeats over runs of its own length, independent of the last dimension.
    auto weighed = rms_norm(Tensor{{1, 1, 1, 1}, {4}}, Tensor{{2, 3}, {2}}, 0.0f);
    EXPECT_EQ(weighed.data, (std::vector<float>{2, 3, 2, 3}));

    // A short final run is still divided by the full last dimension.
    auto tail = rms_norm(Tensor{{2, 2, 2}, {2, 2}}, Tensor{{1}, {1}}, 0.0f);
    // The last run holds one 2. Its square, 4, is divided by the full last dimension 2 before the
    // root, giving 2 / sqrt(2).
    EXPECT_EQ(tail.data[2], 2.0f / std::sqrt(4.0f / 2.0f));

    auto scalar = rms_norm(Tensor{{5.0f}, {}}, Tensor{{2.0f}, {1}}, 0.0f);
    // A scalar is not divided, only weighed: 5 times 2 is 10.
    EXPECT_EQ(scalar.data[0], 10.0f);

    // A zero last dimension, or a weight with no values, throws std::invalid_argument.
    EXPECT_THROW(rms_norm(Tensor{{}, {2, 0}}, Tensor{{1}, {1}}, 0.0f), std::invalid_argument);
    EXPECT_THROW(rms_norm(Tensor{{1, 2}, {2}}, Tensor{{}, {0}}, 0.0f), std::invalid_argument);
}

TEST(SiluElementwiseMul, MultipliesOrKeepsSiluOnMismatch) {
    // This is the reference silu, g times the logistic of g. Results are compared with EXPECT_EQ,
    // so this form must give the same bits as the library.
    auto silu = [](float g) { return (1.0f / (std::exp(-g) + 1.0f)) * g; };
    Tensor gate{{-1, 0, 1, 2}, {4}};
    // The shapes differ but the counts match (4), so each gate value becomes silu(gate) times 2.
    ASSERT_TRUE(silu_elementwise_mul(gate, Tensor{{2, 2, 2, 2}, {2, 2}}).ok());
    EXPECT_EQ(gate.data, (std::vector<float>{2 * silu(-1), 0, 2 * silu(1), 2 * silu(2)}));

    Tensor six{{1, 2, 3, 4, 5, 6}, {6}};
    // On a count mismatch the error is returned, yet gate already holds silu of each value, not
    // multiplied.
    auto s = silu_elementwise_mul(six, Tensor{{1, 1, 1, 1, 1}, {5}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), TensorError::shape_mismatch({6}, {5}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(six.data[i], silu(float(i + 1)));
}

}  // namespace
}  // namespace kestrune::core
