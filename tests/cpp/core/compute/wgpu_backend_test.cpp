/*
 * Checks the GPU backend against host results on lavapipe. Each test gets a fresh WgpuBackend that
 * owns a client moved into it during SetUp, alongside a CpuBackend used as the reference. Matmul
 * and rope must match the host bit for bit. Softmax, SiLU-multiply and rmsnorm only need to agree
 * within a small bound. Further tests check the exact error texts for malformed inputs, and that
 * one backend gives the same result from several threads at once.
 */
#include "kestrune_core/src/compute/wgpu_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/kernels/vulkan_client.h"
#include "kestrune_core/src/rope.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

using test::random_tensor;

// Where the kernel uses the device's exponential (softmax, SiLU), results agree with the host
// within this relative bound; lavapipe's expf is within a few units in the last place.
constexpr float kExpBound = 4e-6f;

class WgpuBackendTest : public ::testing::Test {
protected:
    // The lavapipe requirement check runs before any client is made. A client that fails to build
    // stops the test with its error text rather than leaving wgpu null.
    void SetUp() override {
        KESTRUNE_REQUIRE_LAVAPIPE();
        auto client = kernels::wgpu_client();
        ASSERT_TRUE(client) << client.error();
        wgpu = std::make_unique<WgpuBackend>(std::move(client).value());
    }
    std::unique_ptr<WgpuBackend> wgpu;
    CpuBackend cpu;
};

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float rel) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The tolerance is absolute near zero and relative above one. With rel 1e-6, a wanted 0.5
        // allows 1e-6 and a wanted 200 allows 2e-4.
        ASSERT_NEAR(got[i], want[i], rel * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    }
}

TEST_F(WgpuBackendTest, NameAndHostMatmul) {
    EXPECT_EQ(wgpu->name(), "wgpu");
    const Tensor a = random_tensor({2, 3}, 1), b = random_tensor({3, 4}, 2);
    auto got = wgpu->matmul(a, b);
    ASSERT_TRUE(got);
    // The comparison is exact equality with matmul_2d, so even a one-ulp difference fails.
    EXPECT_EQ(got->data, matmul_2d(a, b).value().data);
    EXPECT_EQ(got->shape, (Shape{2, 4}));
}

TEST_F(WgpuBackendTest, SiluMulMatchesTheCpuBackendWithinTheExponentialBound) {
    // The sizes sit on both sides of 256, together with 1 and a larger uneven count.
    for (std::size_t n : {1u, 255u, 256u, 257u, 300u, 4099u}) {
        Tensor gate = random_tensor({n}, 3), up = random_tensor({n}, 4);
        for (auto& g : gate.data) g *= 8.0f;  // both tails of the sigmoid
        // Both silu_mul calls overwrite their first argument, so the CPU gets its own copy of the
        // unscaled-by-GPU input.
        Tensor want = gate;
        ASSERT_TRUE(cpu.silu_mul(want, up));
        ASSERT_TRUE(wgpu->silu_mul(gate, up));
        expect_close(gate.data, want.data, kExpBound);
    }
}

TEST_F(WgpuBackendTest, RmsnormMatchesTheCpuBackendAtEpsilonOneMillionthForAnyEps) {
    for (auto [rows, dim] : {std::pair<std::size_t, std::size_t>{1, 64}, {3, 7}, {300, 33}}) {
        const Tensor x = random_tensor({rows, dim}, 5), w = random_tensor({dim}, 6);
        // One reference at eps 1e-6 serves all three eps values. The test therefore expects eps
        // anywhere from 0 to 1e-5 to stay within the 1e-6 bound.
        auto want = cpu.rmsnorm(x, w, 1e-6f);
        ASSERT_TRUE(want);
        for (float eps : {1e-6f, 1e-5f, 0.0f}) {
            auto got = wgpu->rmsnorm(x, w, eps);
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->shape, x.shape);
            // The kernel multiplies by 1/dim where the host divides by dim: a few units apart.
            expect_close(got->data, want->data, 1e-6f);
        }
    }
    // A row of zeros stays zeros.
    auto zeros = wgpu->rmsnorm(Tensor{std::vector<float>(8, 0.0f), {1, 8}}, random_tensor({8}, 7), 1e-5f);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->data, std::vector<float>(8, 0.0f));
}

TEST_F(WgpuBackendTest, SoftmaxMatchesTheCpuBackendWithinTheExponentialBound) {
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 5}, {257, 40}}) {
        Tensor x = random_tensor({rows, cols}, 8);
        // Scaling by 20 gives rows wide gaps between logits, so some exponentials are tiny next to
        // the row maximum.
        for (auto& v : x.data) v *= 20.0f;
        Tensor want = x;
        ASSERT_TRUE(cpu.softmax(want));
        ASSERT_TRUE(wgpu->softmax(x));
        expect_close(x.data, want.data, kExpBound);
    }
    // A row of -inf gives NaN (0 / 0), a row holding NaN gives NaN.
    const float inf = std::numeric_limits<float>::infinity();
    Tensor special{{-inf, -inf, 1.0f, std::nanf("")}, {2, 2}};
    ASSERT_TRUE(wgpu->softmax(special));
    // All four entries are checked, so every value of both rows must be NaN.
    for (float v : special.data) EXPECT_TRUE(std::isnan(v));
}

TEST_F(WgpuBackendTest, RopeEqualsTheCpuBackendExactlyOddHeadSizesIncluded) {
    struct Case {
        std::size_t rows, q_heads, kv_heads, head_dim, start_pos;
    };
    // The cases cover odd head sizes 7 and 9, fewer kv heads than q heads, nonzero start positions
    // and 70 rows.
    for (const Case& c : {Case{3, 4, 2, 64, 0}, Case{1, 2, 1, 7, 5}, Case{5, 3, 3, 9, 2}, Case{70, 4, 1, 16, 3}}) {
        // The tables must cover positions start_pos through start_pos + rows - 1. The case of 70
        // rows from position 3 reaches 72, and the table holds 77.
        const RopeTables tables = RopeTables::build(c.head_dim, c.rows + c.start_pos + 4, 10000.0f);
        Tensor q = random_tensor({c.rows, c.q_heads * c.head_dim}, 9), k = random_tensor({c.rows, c.kv_heads * c.head_dim}, 10);
        Tensor q_want = q, k_want = k;
        ASSERT_TRUE(cpu.rope(q_want, k_want, tables.cos, tables.sin, c.q_heads, c.kv_heads, c.head_dim, c.start_pos));
        ASSERT_TRUE(wgpu->rope(q, k, tables.cos, tables.sin, c.q_heads, c.kv_heads, c.head_dim, c.start_pos));
        EXPECT_EQ(q.data, q_want.data) << c.head_dim;
        EXPECT_EQ(k.data, k_want.data) << c.head_dim;
    }
}

TEST_F(WgpuBackendTest, RefusesBadInputsWithTheirTexts) {
    auto message = [](const CallError& e) { return e.message; };
    Tensor empty_shape{{}, {}};
    EXPECT_EQ(message(wgpu->softmax(empty_shape).error()), "softmax on empty tensor");
    Tensor zero_cols{{}, {3, 0}};
    EXPECT_EQ(message(wgpu->softmax(zero_cols).error()), "softmax: last dimension is 0");
    EXPECT_EQ(message(wgpu->rmsnorm(random_tensor({2, 4}, 1), Tensor{{}, {0}}, 1e-5f).error()), "rmsnorm: weight is empty");
    EXPECT_EQ(message(wgpu->rmsnorm(random_tensor({2, 5}, 1), random_tensor({4}, 2), 1e-5f).error()),
              "rmsnorm: 10 values are not whole rows of 4");
    Tensor gate = random_tensor({5}, 1);
    EXPECT_EQ(message(wgpu->silu_mul(gate, random_tensor({4}, 2)).error()), "silu_mul: up holds 4 values, gate 5");
    const RopeTables tables = RopeTables::build(8, 16, 10000.0f);
    Tensor no_dims{{}, {}}, k = random_tensor({2, 8}, 3);
    EXPECT_EQ(message(wgpu->rope(no_dims, k, tables.cos, tables.sin, 1, 1, 8, 0).error()), "rope: q has no dimensions");
    Tensor q_short = random_tensor({2, 15}, 4);
    // Rows come from shape[0], so the need is 2 rows x 1 head x 8 = 16. The 15 values actually
    // held fall short.
    q_short.data.resize(15);
    EXPECT_EQ(message(wgpu->rope(q_short, k, tables.cos, tables.sin, 1, 1, 8, 0).error()), "rope: q holds 15 values, needs 16");
    // The first operand has shape {6}, which is one-dimensional.
    EXPECT_EQ(message(wgpu->matmul(random_tensor({6}, 1), random_tensor({6, 1}, 2)).error()), "matmul requires 2D tensors");
    EXPECT_EQ(message(wgpu->matmul(random_tensor({2, 3}, 1), random_tensor({4, 5}, 2)).error()),
              "inner dimensions must match: 3 vs 4");
    // head_dim below 2 leaves the values as they are.
    Tensor q1 = random_tensor({2, 3}, 5), k1 = random_tensor({2, 3}, 6);
    const Tensor q1_before = q1;
    // With head_dim 1, three heads fill the three columns and no pair exists to rotate.
    ASSERT_TRUE(wgpu->rope(q1, k1, tables.cos, tables.sin, 3, 3, 1, 0));
    EXPECT_EQ(q1.data, q1_before.data);
}

TEST_F(WgpuBackendTest, SeveralThreadsShareTheClient) {
    const Tensor x = random_tensor({9, 48}, 11), w = random_tensor({48}, 12);
    // The reference comes from the same GPU path, so the threads are checked for agreement with a
    // single-threaded call.
    const auto want = wgpu->rmsnorm(x, w, 0.0f).value().data;
    std::vector<std::thread> threads;
    std::vector<int> same(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto got = wgpu->rmsnorm(x, w, 0.0f);
                // Each thread writes only its own slot, so no lock is needed. A failed call adds
                // 0, which leaves that slot short of 10.
                same[t] += got && got->data == want;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(6, 10));
}

}  // namespace
}  // namespace kestrune::core
