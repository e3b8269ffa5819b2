/*
 * Tests the CPU kernels beneath CpuBackend and then the backend itself. The row-times-matrix
 * product must equal plain in-order column sums bit for bit, for one row and for several rows. The
 * shifted exponential must stay within two units in the last place. Each kernel is checked through
 * its dispatching entry point and again once per instruction-set body, skipping bodies the
 * processor cannot run. The CpuBackend tests cover backend choice with no GPU, matmul against
 * matmul_2d including mismatched and empty shapes, rope against apply_rope, and rmsnorm, silu_mul
 * and softmax with their refusals.
 */
#include "kestrune_core/src/compute/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kestrune_core/src/compute/probe.h"
#include "kestrune_core/src/cpu_kernels/row_product.h"
#include "kestrune_core/src/cpu_kernels/vector_exp.h"
#include "kestrune_core/src/rope.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {

// The instruction sets by name, in test names and messages.
static void PrintTo(RowProductIsa isa, std::ostream* out) {
    *out << (isa == RowProductIsa::Avx512 ? "Avx512" : isa == RowProductIsa::Avx2 ? "Avx2" : "Plain");
}

// These overloads sit in kestrune::core with the enums, so googletest finds them by
// argument-dependent lookup when it prints test parameters.
static void PrintTo(VectorExpIsa isa, std::ostream* out) { *out << (isa == VectorExpIsa::Avx512 ? "Avx512" : "Plain"); }

namespace {

using test::random_tensor;

using RowProduct = std::function<void(const float* x, const float* w, std::size_t k, std::size_t n, float* out,
                                       std::size_t row_stride)>;
using RowsProduct = std::function<void(std::size_t rows, const float* const* xs, const float* w, std::size_t k,
                                        std::size_t n, std::size_t row_stride, float* const* outs)>;

// The first n columns of x · W summed over W's rows in order, W of k rows of `stride` columns.
std::vector<float> row_order_sums(const float* x, const std::vector<float>& w, std::size_t k, std::size_t n,
                                  std::size_t stride) {
    // Each column is accumulated over W's rows in the order i = 0, 1, and so on. This is the order
    // the kernels must follow for the exact equality checks to hold.
    std::vector<float> want(n, 0.0f);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < n; ++j) want[j] = want[j] + x[i] * w[i * stride + j];
    return want;
}

void expect_row_order_sums(const RowProduct& product) {
    // Sizes around the sweep of eight rows and the vector widths; also with rows longer than the
    // columns used.
    for (auto [k, n] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 15}, {8, 16}, {9, 17}, {33, 100}, {64, 4864}}) {
        const Tensor x = random_tensor({1, k}, 1), w = random_tensor({k, n}, 2);
        // out starts at 123, so any column the product leaves unwritten shows up as a mismatch.
        std::vector<float> out(n, 123.0f);
        product(x.data.data(), w.data.data(), k, n, out.data(), 0);
        // A row_stride of 0 stands for rows of exactly n columns, as the comparison with stride n
        // shows.
        EXPECT_EQ(out, row_order_sums(x.data.data(), w.data, k, n, n)) << k << "x" << n;
        if (n > 1) {
            std::vector<float> narrow(n - 1, 5.0f);
            // Using n - 1 of each row's n columns, with stride n, checks that the stride and not
            // the column count steps between W's rows.
            product(x.data.data(), w.data.data(), k, n - 1, narrow.data(), n);
            EXPECT_EQ(narrow, row_order_sums(x.data.data(), w.data, k, n - 1, n)) << k << "x" << n - 1 << " of " << n;
        }
    }
    std::vector<float> out(3, 5.0f);
    // With k = 0 and null inputs, nothing may be read, and every output must become 0, overwriting
    // the 5s.
    product(nullptr, nullptr, 0, 3, out.data(), 0);
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
}

void expect_rows_give_row_order_sums(const RowsProduct& product) {
    // Whole groups of four rows and a remainder, column counts around the vector widths.
    for (auto [rows, k, n, stride] : {std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>{4, 64, 37, 40},
                                      {9, 17, 64, 64}, {5, 3, 100, 128}, {4, 1, 16, 16}, {3, 8, 8, 8}}) {
        const Tensor xs = random_tensor({rows, k}, 7), w = random_tensor({k, stride}, 8);
        // The outputs start at 9, so columns that are never written are caught.
        std::vector<std::vector<float>> got(rows, std::vector<float>(n, 9.0f)), want;
        std::vector<const float*> x_rows;
        std::vector<float*> out_rows;
        for (std::size_t r = 0; r < rows; ++r) {
            x_rows.push_back(xs.data.data() + r * k);
            out_rows.push_back(got[r].data());
            // Each row's expectation is the single-row sum, so several rows at once must give
            // exactly the one-row bits.
            want.push_back(row_order_sums(x_rows[r], w.data, k, n, stride));
        }
        product(rows, x_rows.data(), w.data.data(), k, n, stride, out_rows.data());
        EXPECT_EQ(got, want) << rows << " rows, " << k << "x" << n;
    }
}

TEST(RowProduct, EqualsRowOrderSumsBitForBit) { expect_row_order_sums(vector_matrix_product); }

TEST(RowProduct, SeveralRowsGiveTheOneRowBits) { expect_rows_give_row_order_sums(rows_times_matrix); }

// The exponential within two units in the last place of the exact value, 0 for -inf, NaN kept.
void expect_exponential(const std::function<void(float*, std::size_t, float)>& exp) {
    // Inputs run from -120 to about 95 in steps of 0.0137 and are shifted by 2.5. The results
    // therefore cover underflow to zero, subnormals, normal values and overflow to infinity.
    std::vector<float> x;
    for (float v = -120.0f; v < 95.0f; v += 0.0137f) x.push_back(v);
    std::vector<float> y = x;
    exp(y.data(), y.size(), 2.5f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // exact is computed from the same float x[i] - 2.5f that the kernel sees.
        const double exact = std::exp(static_cast<double>(x[i] - 2.5f));
        const float nearest = static_cast<float>(exact);
        if (std::isinf(nearest)) {
            EXPECT_EQ(y[i], nearest) << x[i];
            continue;
        }
        // Below the smallest normal float, one unit in the last place is about 1.4e-45, so two of
        // them, rounded up, give the 3e-45 bound.
        if (nearest < std::numeric_limits<float>::min()) {  // zero and subnormals: two of the smallest steps
            EXPECT_NEAR(y[i], exact, 3e-45) << x[i];
            continue;
        }
        // One unit in the last place is measured upward from the nearest float. Near 1.0, for
        // example, it is 2^-23.
        const double ulp = std::nextafter(nearest, INFINITY) - nearest;
        EXPECT_LE(std::abs(y[i] - exact), 2 * ulp) << x[i];
    }
    std::vector<float> special{-INFINITY, NAN, INFINITY, 0.0f, 3.0f};
    exp(special.data(), special.size(), 0.0f);
    // exp(-inf) must be exactly 0, NaN must stay NaN, +inf must stay +inf, and 0 must give exactly
    // 1.
    EXPECT_EQ(special[0], 0.0f);
    EXPECT_TRUE(std::isnan(special[1]));
    EXPECT_EQ(special[2], INFINITY);
    EXPECT_EQ(special[3], 1.0f);
    EXPECT_NEAR(special[4], std::exp(3.0), 2e-6);
}

TEST(VectorExp, WithinTwoUnitsInTheLastPlaceAndSpecialValues) { expect_exponential(exp_shifted); }

// Each vectorised body of the row product and the exponential is a test case of its own: a body
// the processor cannot run is skipped, and the run says so.
template <typename Isa>
class CpuBody : public ::testing::TestWithParam<Isa> {
protected:
    // isa_supported is asked about the running processor. An unsupported body is skipped with a
    // message naming it, so the run shows which checks were not made.
    void SetUp() override {
        if (!isa_supported(this->GetParam())) {
            GTEST_SKIP() << "this processor cannot run the " << ::testing::PrintToString(this->GetParam())
                         << " body: not checked";
        }
    }
};

template <typename Isa>
std::string body_name(const ::testing::TestParamInfo<Isa>& info) {
    // The printed name, such as Avx2, becomes the test's suffix.
    return ::testing::PrintToString(info.param);
}

using RowProductBody = CpuBody<RowProductIsa>;

TEST_P(RowProductBody, EqualsRowOrderSumsBitForBit) {
    const RowProductIsa isa = GetParam();
    expect_row_order_sums([isa](const float* x, const float* w, std::size_t k, std::size_t n, float* out,
                                std::size_t stride) { vector_matrix_product_on(isa, x, w, k, n, out, stride); });
}

TEST_P(RowProductBody, SeveralRowsGiveRowOrderSumsBitForBit) {
    const RowProductIsa isa = GetParam();
    expect_rows_give_row_order_sums([isa](std::size_t rows, const float* const* xs, const float* w, std::size_t k,
                                          std::size_t n, std::size_t stride, float* const* outs) {
        rows_times_matrix_on(isa, rows, xs, w, k, n, stride, outs);
    });
}

INSTANTIATE_TEST_SUITE_P(, RowProductBody,
                         ::testing::Values(RowProductIsa::Plain, RowProductIsa::Avx2, RowProductIsa::Avx512),
                         body_name<RowProductIsa>);

using VectorExpBody = CpuBody<VectorExpIsa>;

TEST_P(VectorExpBody, WithinTwoUnitsInTheLastPlaceAndSpecialValues) {
    const VectorExpIsa isa = GetParam();
    expect_exponential([isa](float* x, std::size_t n, float shift) { exp_shifted_on(isa, x, n, shift); });
}

// Lengths around the vector width: the values past n are left alone.
TEST_P(VectorExpBody, ExponentialOfEveryLengthLeavesTheRestAlone) {
    // The lengths lie around 16 and 32. Three extra values past n check that the tail is never
    // written.
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 33}) {
        std::vector<float> x = random_tensor({n + 3}, 13).data;
        const std::vector<float> before = x;
        // A shift of -1 computes exp(x + 1), as the expectation below shows.
        exp_shifted_on(GetParam(), x.data(), n, -1.0f);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], std::exp(before[i] + 1.0), 2e-6) << n << " at " << i;
        EXPECT_EQ(std::vector<float>(x.begin() + n, x.end()), std::vector<float>(before.begin() + n, before.end())) << n;
    }
}

TEST_P(VectorExpBody, SiluTimesAgreesWithThePlainBody) {
    for (std::size_t n : {0, 1, 15, 16, 17, 111}) {
        std::vector<float> gate = random_tensor({n + 3}, 11).data, up = random_tensor({n + 3}, 12).data;
        for (auto& v : gate) v *= 30.0f;
        const float specials[] = {-INFINITY, INFINITY, -200.0f, NAN, 0.0f};
        // As far as n allows, the first five gates are set to -inf, +inf, -200, NaN and 0.
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) gate[i] = specials[i];
        std::vector<float> want = gate;
        // The plain body serves as the reference. The body under test must match it within 4e-7
        // relative, and exactly for infinities and for values past n. Wherever the plain body
        // gives NaN, it must give NaN as well.
        silu_times_on(VectorExpIsa::Plain, want.data(), up.data(), n);
        silu_times_on(GetParam(), gate.data(), up.data(), n);
        for (std::size_t i = 0; i < gate.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(gate[i])) << n << " at " << i;
            } else if (std::isinf(want[i]) || i >= n) {
                EXPECT_EQ(gate[i], want[i]) << n << " at " << i;
            } else {
                EXPECT_NEAR(gate[i], want[i], 4e-7 * std::abs(want[i]) + 1e-30) << n << " at " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, VectorExpBody, ::testing::Values(VectorExpIsa::Plain, VectorExpIsa::Avx512),
                         body_name<VectorExpIsa>);

TEST(CpuBackend, NameAndProbe) {
    EXPECT_EQ(CpuBackend().name(), "cpu");
    kestrune::test::hide_vulkan_drivers();
    // The test's own comment holds that with no CUDA device and no visible Vulkan driver, the
    // choice falls back to cpu.
    EXPECT_EQ(choose_compute_backend()->name(), "cpu");  // no CUDA device, no Vulkan driver
}

TEST(CpuBackend, MatmulAgreesWithMatmul2dAndReportsMismatches) {
    const CpuBackend cpu;
    for (std::size_t m : {1, 3}) {
        const Tensor a = random_tensor({m, 40}, 3), b = random_tensor({40, 24}, 4);
        const auto got = cpu.matmul(a, b);
        const auto want = matmul_2d(a, b);
        ASSERT_TRUE(got.ok() && want.ok());
        EXPECT_EQ(got->shape, want->shape);
        for (std::size_t i = 0; i < want->data.size(); ++i) EXPECT_NEAR(got->data[i], want->data[i], 1e-5);
    }
    const auto bad = cpu.matmul(random_tensor({2, 3}, 1), random_tensor({4, 5}, 2));
    ASSERT_FALSE(bad.ok());
    // The message is compared word for word, including the ShapeMismatch text with both shapes.
    EXPECT_EQ(bad.error().message, "matmul_2d shape mismatch: ShapeMismatch { expected: [2, 3], got: [4, 5] }");
    // A one-row a with a mismatched b must fail as well.
    EXPECT_FALSE(cpu.matmul(random_tensor({1, 3}, 1), random_tensor({4, 5}, 2)).ok());
}

// Empty shapes, and values that do not fill the shape, never reach a division or a read past
// the values: the product is empty (or zero), or the call fails.
TEST(CpuBackend, MatmulOfEmptyAndUnfilledShapes) {
    const CpuBackend cpu;
    struct Case {
        Shape a, b, want;
    } empty[] = {
        {{1, 64}, {64, 0}, {1, 0}}, {{3, 64}, {64, 0}, {3, 0}}, {{1, 0}, {0, 5}, {1, 5}},
        {{0, 4}, {4, 5}, {0, 5}},   {{1, 0}, {0, 0}, {1, 0}},
    };
    for (const auto& c : empty) {
        const auto got = cpu.matmul(random_tensor(c.a, 1), random_tensor(c.b, 2));
        ASSERT_TRUE(got.ok()) << shape_text(c.a) << " x " << shape_text(c.b);
        EXPECT_EQ(got->shape, c.want);
        EXPECT_EQ(got->data, std::vector<float>(c.want[0] * c.want[1], 0.0f));
    }
    // 64 columns against 0 rows is a shape mismatch, not an empty product.
    EXPECT_FALSE(cpu.matmul(random_tensor({1, 64}, 1), random_tensor({0, 64}, 2)).ok());
    // A one-row operand whose values fall short of its shape is refused, not read past.
    EXPECT_ANY_THROW((void)cpu.matmul(Tensor{std::vector<float>(3), {1, 4}}, random_tensor({4, 2}, 2)));
    EXPECT_ANY_THROW((void)cpu.matmul(random_tensor({1, 4}, 1), Tensor{std::vector<float>(7), {4, 2}}));
}

TEST(CpuBackend, RopeRotatesQueriesAndKeysOverQueryRows) {
    const CpuBackend cpu;
    const auto tables = RopeTables::build(64, 16, 10000.0f);
    // q has 4 heads of 64 = 256 columns, and k has 2 heads = 128 columns, both rotated from
    // position 7.
    Tensor q = random_tensor({3, 256}, 5), k = random_tensor({3, 128}, 6);
    Tensor q_want = q, k_want = k;
    ASSERT_TRUE(apply_rope(q_want.data, 3, 4, 64, tables.cos, tables.sin, 7).ok());
    ASSERT_TRUE(apply_rope(k_want.data, 3, 2, 64, tables.cos, tables.sin, 7).ok());
    ASSERT_TRUE(cpu.rope(q, k, tables.cos, tables.sin, 4, 2, 64, 7).ok());
    EXPECT_EQ(q.data, q_want.data);
    EXPECT_EQ(k.data, k_want.data);

    Tensor empty{{}, {}};
    EXPECT_FALSE(cpu.rope(empty, k, tables.cos, tables.sin, 4, 2, 64, 0).ok());
    // An empty q shape fails. A start of 14 over 3 rows needs positions 14 to 16, past the 16-row
    // tables.
    EXPECT_FALSE(cpu.rope(q, k, tables.cos, tables.sin, 4, 2, 64, 14).ok());  // rows 14..16 of 16
}

TEST(CpuBackend, RmsnormSoftmaxAndSilu) {
    const CpuBackend cpu;
    const auto zeros = cpu.rmsnorm(Tensor{std::vector<float>(4, 0.0f), {1, 4}}, Tensor{std::vector<float>(4, 1.0f), {4}}, 1e-5f);
    ASSERT_TRUE(zeros.ok());
    // An all-zero row gives zeros, because the epsilon 1e-5 keeps the divisor from being 0.
    EXPECT_EQ(zeros->data, std::vector<float>(4, 0.0f));
    EXPECT_FALSE(cpu.rmsnorm(Tensor{{}, {2, 0}}, Tensor{{1.0f}, {1}}, 1e-5f).ok());
    EXPECT_FALSE(cpu.rmsnorm(Tensor{{1.0f}, {1}}, Tensor{{}, {0}}, 1e-5f).ok());

    Tensor gate{{0.0f}, {1}};
    ASSERT_TRUE(cpu.silu_mul(gate, Tensor{{5.0f}, {1}}).ok());
    EXPECT_EQ(gate.data[0], 0.0f);
    gate = Tensor{{1.0f}, {1}};
    ASSERT_TRUE(cpu.silu_mul(gate, Tensor{{2.0f}, {1}}).ok());
    // silu(1) times 2 is 2 / (1 + e^-1), about 1.462.
    EXPECT_NEAR(gate.data[0], 2.0 / (1.0 + std::exp(-1.0)), 1e-6);
    // The vectorised product agrees with the tensor helper's to rounding, infinities included.
    Tensor g = random_tensor({3, 37}, 11), u = random_tensor({3, 37}, 12);
    for (auto& v : g.data) v *= 30.0f;
    // The first three gates are set to -inf, +inf and -200 to check the extremes.
    g.data[0] = -INFINITY, g.data[1] = INFINITY, g.data[2] = -200.0f;
    Tensor want = g;
    ASSERT_TRUE(silu_elementwise_mul(want, u).ok());
    ASSERT_TRUE(cpu.silu_mul(g, u).ok());
    for (std::size_t i = 0; i < g.data.size(); ++i) {
        if (std::isnan(want.data[i])) {
            EXPECT_TRUE(std::isnan(g.data[i])) << i;
        } else if (std::isinf(want.data[i])) {
            EXPECT_EQ(g.data[i], want.data[i]) << i;
        } else {
            EXPECT_NEAR(g.data[i], want.data[i], 4e-7 * std::abs(want.data[i]) + 1e-30) << i;
        }
    }
    Tensor six{std::vector<float>(6, 1.0f), {6}};
    const auto bad = cpu.silu_mul(six, Tensor{std::vector<float>(5, 1.0f), {5}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "silu_elementwise_mul shape mismatch: ShapeMismatch { expected: [6], got: [5] }");

    Tensor x{{1.0f, 1.0f}, {1, 2}};
    ASSERT_TRUE(cpu.softmax(x).ok());
    // Equal logits give equal shares of exactly 0.5 each.
    EXPECT_EQ(x.data, (std::vector<float>{0.5f, 0.5f}));
    Tensor no_columns{{}, {3, 0}};
    EXPECT_FALSE(cpu.softmax(no_columns).ok());
}

}  // namespace
}  // namespace kestrune::core
