/*
 * Runs the kernel launcher against real Vulkan on lavapipe, with a client that loads the test-only
 * flash-attention and matmul SPIR-V beside the product's modules. The fixture skips unless
 * lavapipe is visible, then builds one client per test; upload, zeros and read wrap its buffer
 * calls. The tests compare device output with host references, check which launch inputs cause a
 * new compilation, and check refusals of bad arguments and oversized buffers. The last two tests
 * need no device and cover workgroup-count folding and adapter choice.
 */
#include "kestrune_core/src/kernels/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/kernels/vulkan_client.h"
#include "kestrune_core/src/tensor.h"
#include "tests/cpp/core/kernels/test_spirv.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::kernels {
namespace {

using core::Tensor;
using test::random_tensor;

using test::test_and_product_spirv;

class KernelRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        // This must run before the client is created, because it sets the environment variables
        // the Vulkan loader reads; when it skips, SetUp returns and the test body does not run.
        KESTRUNE_REQUIRE_LAVAPIPE();
        auto made = VulkanKernelClient::create(test_and_product_spirv);
        ASSERT_TRUE(made) << made.error();
        client = std::move(made).value();
    }
    std::unique_ptr<KernelBuffer> upload(const std::vector<float>& v) {
        auto b = client->create(v);
        // EXPECT_TRUE records the failure but does not return early, because gtest's ASSERT_*
        // macros can only be used in functions that return void.
        EXPECT_TRUE(b) << b.error();
        return std::move(b).value();
    }
    std::unique_ptr<KernelBuffer> zeros(std::size_t n) {
        // Sizes are in bytes at 4 per float, so zeros(600) asks for 2400 bytes.
        auto b = client->empty(n * 4);
        EXPECT_TRUE(b) << b.error();
        return std::move(b).value();
    }
    std::vector<float> read(const KernelBuffer& b) {
        auto v = client->read(b);
        EXPECT_TRUE(v) << v.error();
        return std::move(v).value();
    }
    // silu_mul over n values, one thread a value in workgroups of 256; gate, up and out hold `real`
    // values each.
    Status<std::string> silu(std::uint32_t n, const KernelBuffer& gate, const KernelBuffer& up, const KernelBuffer& out,
                             std::uint32_t wg_count) {
        // Each contiguous() declares a length of n, which can differ from the buffer's real
        // length; the bounds test relies on that difference.
        const TensorArg args[] = {contiguous(gate, {n}), contiguous(up, {n}), contiguous(out, {n})};
        const std::uint32_t scalars[] = {n};
        // The workgroup size is fixed at 256, so the caller picks wg_count to cover n. silu_mul
        // passes no compile-time values, which is why the last argument is empty.
        return launch_kernel(*client, Kernel::SiluMul, {wg_count, 1, 1}, {256, 1, 1}, args, scalars, {});
    }
    std::unique_ptr<VulkanKernelClient> client;
};

// Host reference z · sigmoid(z) · up. For example, z = 0 gives 0 whatever up is, which the bounds
// test depends on.
float host_silu_mul(float z, float up) { return (z * (1.0f / (1.0f + std::exp(0.0f - z)))) * up; }

TEST_F(KernelRuntime, SiluSkipsSurplusThreadsAndLeavesTheRestOfTheBufferAlone) {
    // n = 300 runs two workgroups; the output buffer is longer than declared, and its tail keeps
    // its marker values: threads 300 to 511 write nothing.
    const std::uint32_t n = 300;
    const Tensor gate = random_tensor({n}, 1), up = random_tensor({n}, 2);
    auto g = upload(gate.data), u = upload(up.data);
    // The 600 markers cover indices 300 to 511, which get threads that must skip, and 512 to 599,
    // which no thread reaches.
    auto out = upload(std::vector<float>(600, 7.0f));
    ASSERT_TRUE(silu(n, *g, *u, *out, 2));
    const auto got = read(*out);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], host_silu_mul(gate.data[i], up.data[i]), 2e-6f) << i;
    for (std::uint32_t i = n; i < 600; ++i) ASSERT_EQ(got[i], 7.0f) << i;
}


TEST_F(KernelRuntime, BoundsAreTheSmallerOfDeclaredAndRealLengths) {
    // Declared 300 values, but gate holds 200 and out 250: gate reads 0 past 200 (silu(0) * up is
    // 0), and writes past 250 are skipped.
    const Tensor gate = random_tensor({200}, 1), up = random_tensor({300}, 2);
    auto g = upload(gate.data), u = upload(up.data);
    auto out = upload(std::vector<float>(250, 7.0f));
    // Three launches reach index 300: gate is short from 200, and out is short from 250. Indices
    // 250 to 299 have nowhere to go.
    ASSERT_TRUE(silu(300, *g, *u, *out, 2));
    const auto got = read(*out);
    // read returns the buffer's real length, not the declared 300.
    ASSERT_EQ(got.size(), 250u);
    for (std::uint32_t i = 0; i < 200; ++i) EXPECT_NEAR(got[i], host_silu_mul(gate.data[i], up.data[i]), 2e-6f) << i;
    for (std::uint32_t i = 200; i < 250; ++i) EXPECT_EQ(got[i], 0.0f) << i;
}

TEST_F(KernelRuntime, CompilesEachIdentityOnce) {
    auto g = upload(random_tensor({600}, 1).data), u = upload(random_tensor({600}, 2).data);
    auto out = zeros(600), other_out = zeros(1000);
    // No launch has happened yet, so creating buffers alone compiles nothing.
    EXPECT_EQ(client->compilations(), 0u);
    // Workgroup count, buffers and the element count (a scalar) are not part of the identity.
    ASSERT_TRUE(silu(300, *g, *u, *out, 2));
    ASSERT_TRUE(silu(300, *g, *u, *other_out, 3));
    ASSERT_TRUE(silu(301, *g, *u, *out, 2));
    // All three silu launches share one compiled variant.
    EXPECT_EQ(client->compilations(), 1u);
    // rope: the start position is a scalar, the head layout a compile-time value. Each launch
    // rotates by its own table row: row start + pos.
    const Tensor x = random_tensor({2, 8}, 3), cos = random_tensor({16, 4}, 4), sin = random_tensor({16, 4}, 5);
    auto dx = upload(x.data), dcos = upload(cos.data), dsin = upload(sin.data);
    struct Launch {
        std::uint32_t heads, head_dim, start;
        std::size_t compiled;  // variants so far, silu's included
    };
    // The first three launches differ only in the start scalar and reuse one rope variant, giving
    // a count of 2 with silu's. The layout 2×4 adds a third variant, and going back to start 0
    // with that layout reuses it.
    for (const Launch l : {Launch{1, 8, 0, 2}, Launch{1, 8, 1, 2}, Launch{1, 8, 5, 2}, Launch{2, 4, 5, 3},
                           Launch{2, 4, 0, 3}}) {
        // Rope pairs element i of each head with element i + half.
        const std::uint32_t half = l.head_dim / 2;
        auto rotated = zeros(16);
        // cos and sin are passed flat as 64 values, 16 × 4, and indexed with a row stride of half
        // rather than 4.
        const TensorArg args[] = {contiguous(*dx, {2, 8}), contiguous(*dcos, {64}), contiguous(*dsin, {64}),
                                  contiguous(*rotated, {2, 8})};
        const std::uint32_t scalars[] = {l.start};
        const std::uint32_t values[] = {l.heads, l.head_dim, half};
        ASSERT_TRUE(launch_kernel(*client, Kernel::Rope, {1, 1, 1}, {256, 1, 1}, args, scalars, values));
        EXPECT_EQ(client->compilations(), l.compiled) << l.heads << " heads from " << l.start;
        const auto got = read(*rotated);
        for (std::uint32_t pos = 0; pos < 2; ++pos) {
            for (std::uint32_t head = 0; head < l.heads; ++head) {
                for (std::uint32_t i = 0; i < half; ++i) {
                    // Each position row holds 8 floats in both layouts, because 1×8 and 2×4 both
                    // multiply to 8.
                    const std::size_t a = pos * 8 + head * l.head_dim + i, b = a + half;
                    // Example: start 5, pos 1, half 4 gives r = 24 to 27; with half 2 it gives r =
                    // 12 to 13.
                    const std::size_t r = (l.start + pos) * half + i;
                    // Compared with EXPECT_EQ, not within a tolerance.
                    EXPECT_EQ(got[a], x.data[a] * cos.data[r] - x.data[b] * sin.data[r]) << l.start << " " << a;
                    EXPECT_EQ(got[b], x.data[a] * sin.data[r] + x.data[b] * cos.data[r]) << l.start << " " << b;
                }
            }
        }
    }
}

TEST_F(KernelRuntime, RefusesAliasesOfNoInputAndCountsFrom2To31) {
    auto g = upload({1.0f}), u = upload({1.0f}), out = zeros(1);
    TensorArg alias;
    // The alias names position 2, which is this third argument itself, so there is no earlier
    // input it can refer to.
    alias.alias = 2;
    const TensorArg bad_alias[] = {contiguous(*g, {1}), contiguous(*u, {1}), alias};
    const std::uint32_t one[] = {1};
    auto r = launch_kernel(*client, Kernel::SiluMul, {1, 1, 1}, {256, 1, 1}, bad_alias, one, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No input found at position 2");
    const TensorArg args[] = {contiguous(*g, {1}), contiguous(*u, {1}), contiguous(*out, {1})};
    // 0x80000000 is 2147483648, one past 2^31 − 1, and silu_mul refuses it.
    const std::uint32_t huge[] = {0x80000000u};
    r = launch_kernel(*client, Kernel::SiluMul, {1, 1, 1}, {256, 1, 1}, args, huge, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "count out of range for silu_mul_kernel: 2147483648");
    // Both refusals happen before anything is compiled.
    EXPECT_EQ(client->compilations(), 0u);
}

TEST_F(KernelRuntime, ABindingOverTheDeviceLimitRaisesItsText) {
    const std::uint64_t limit = client->context().limits().max_binding_bytes();
    // One byte over the binding limit must fail at creation, with both numbers in the text.
    auto b = client->empty(limit + 1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "wgpu: buffer of " + std::to_string(limit + 1) + " bytes exceeds the device limit of " +
                             std::to_string(limit) + " bytes");
}

TEST_F(KernelRuntime, SiluBeyondTheWorkgroupCountLimitRunsFolded) {
    const std::uint32_t max_x = client->context().limits().max_workgroup_count[0];
    // Devices whose x limit exceeds 65535 never need folding here, so the test would prove nothing
    // on them.
    if (max_x > 65535) GTEST_SKIP() << "this device dispatches " << max_x << " workgroups without folding";
    // More than 65535 x 256 values: the workgroup count exceeds the x limit.
    const std::uint32_t n = 65535u * 256u + 1000u;
    std::vector<float> gate(n), up(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // gate spans −10 to 9.98 and up spans −3 to 3, which keeps values varied without the cost
        // of a random tensor this large.
        gate[i] = static_cast<float>(i % 1999) / 100.0f - 10.0f;
        up[i] = static_cast<float>(i % 7) - 3.0f;
    }
    auto g = upload(gate), u = upload(up), out = zeros(n);
    ASSERT_TRUE(silu(n, *g, *u, *out, (n + 255) / 256));
    const auto got = read(*out);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float want = host_silu_mul(gate[i], up[i]);
        // The tolerance is relative once |want| exceeds 1, because products reach about ±30.
        ASSERT_NEAR(got[i], want, 4e-6f * std::max(1.0f, std::fabs(want))) << i;
    }
}

TEST_F(KernelRuntime, MatmulBodyEqualsTheHostProduct) {
    // Shapes such as 17×33 are not multiples of 16, so the edge workgroups have threads outside
    // the matrix.
    for (auto [m, k, n] : {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{2, 3, 4}, {17, 3, 33}, {1, 64, 5}}) {
        const Tensor a = random_tensor({m, k}, 1), b = random_tensor({k, n}, 2);
        auto da = upload(a.data), db = upload(b.data), out = zeros(std::size_t{m} * n);
        const TensorArg args[] = {contiguous(*da, {m, k}), contiguous(*db, {k, n}), contiguous(*out, {m, n})};
        const std::uint32_t scalars[] = {m};
        // m is a runtime scalar, while n and k are compile-time values.
        const std::uint32_t values[] = {n, k};
        // Example: 17×33 dispatches 2 × 3 workgroups of 16×16, which is 32×48 threads for 17×33
        // outputs.
        ASSERT_TRUE(launch_kernel(*client, Kernel::Matmul, {(m + 15) / 16, (n + 15) / 16, 1}, {16, 16, 1}, args, scalars,
                                  values));
        const auto want = core::matmul_2d(a, b).value().data;
        const auto got = read(*out);
        // Sums in index order here, in blocks on the host: equal up to rounding.
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << m << "x" << n << " " << i;
    }
}

TEST_F(KernelRuntime, FlashAttentionBodyEqualsHostAttention) {
    struct Case {
        std::uint32_t heads, kv_heads, head_dim, seq, start_pos, causal;
    };
    // The cases cover query-to-KV head ratios of 2, 2, 4, 1 and 1, head sizes 64, 96 and 128,
    // cached prefixes of 0 to 6 positions, and one non-causal case.
    for (const Case& c : {Case{4, 2, 64, 3, 2, 1}, Case{2, 1, 96, 2, 0, 1}, Case{8, 2, 128, 1, 6, 1},
                          Case{2, 2, 64, 3, 1, 0}, Case{1, 1, 64, 1, 0, 1}}) {
        // The keys cover the cached prefix plus the new rows.
        const std::uint32_t kv_len = c.start_pos + c.seq;
        const Tensor q = random_tensor({c.seq, c.heads * c.head_dim}, 1);
        const Tensor k = random_tensor({kv_len, c.kv_heads * c.head_dim}, 2);
        const Tensor v = random_tensor({kv_len, c.kv_heads * c.head_dim}, 3);
        auto dq = upload(q.data), dk = upload(k.data), dv = upload(v.data);
        auto out = zeros(q.data.size());
        const TensorArg args[] = {contiguous(*dq, {c.seq, c.heads * c.head_dim}),
                                  contiguous(*dk, {kv_len, c.kv_heads * c.head_dim}),
                                  contiguous(*dv, {kv_len, c.kv_heads * c.head_dim}),
                                  contiguous(*out, {c.seq, c.heads * c.head_dim})};
        const std::uint32_t scalars[] = {c.seq, kv_len, c.causal, c.start_pos};
        const std::uint32_t values[] = {c.head_dim, c.heads, c.kv_heads};
        // One workgroup per head and query row, with one thread per head element.
        ASSERT_TRUE(launch_kernel(*client, Kernel::FlashAttention, {c.heads, c.seq, 1}, {c.head_dim, 1, 1}, args, scalars,
                                  values));
        const core::AttentionParams p{c.heads, c.kv_heads, c.head_dim, c.seq, kv_len, c.start_pos, c.causal == 1};
        const auto want = core::attention_f32(q.data, k.data, v.data, p).value().data;
        const auto got = read(*out);
        // Exponentials of the device and an online softmax against the host's: a stated bound.
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5f) << c.head_dim << " " << i;
    }
}

TEST(VulkanDispatch, FoldsOneDimensionalCountsWithinTheLimits) {
    gpu::AdapterLimits limits;
    limits.max_workgroup_count[0] = limits.max_workgroup_count[1] = limits.max_workgroup_count[2] = 65535;
    struct Case {
        Dim3 in;
        std::optional<Dim3> out;
    };
    // Example: 65536 folds to 32768 × 2, not 65535 × 2, and 200000 folds to 50000 × 4. Inputs that
    // already use y, or UINT32_MAX (which is more than 65535² = 4,294,836,225), are refused even
    // though z is free.
    for (const Case& c : {Case{{65535, 1, 1}, Dim3{65535, 1, 1}}, Case{{65536, 1, 1}, Dim3{32768, 2, 1}},
                          Case{{200000, 1, 1}, Dim3{50000, 4, 1}}, Case{{65535, 3, 1}, Dim3{65535, 3, 1}},
                          Case{{65536, 2, 1}, std::nullopt}, Case{{UINT32_MAX, 1, 1}, std::nullopt}}) {
        auto got = gpu::fold_workgroup_count(c.in, limits);
        if (!c.out) {
            EXPECT_FALSE(got) << c.in.x;
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *c.out) << c.in.x;
        // A folded grid may cover more workgroups than requested, never fewer.
        EXPECT_GE(std::uint64_t{got->x} * got->y, std::uint64_t{c.in.x} * c.in.y);
    }
}

TEST(VulkanAdapter, DefaultOrderIsDiscreteIntegratedVirtualOtherCpu) {
    using T = gpu::vk::PhysicalDeviceType;
    struct Case {
        std::vector<T> types;
        int chosen;
    };
    // The expected value is an index into types. Among equal types the first one wins (two
    // integrated GPUs give 0), and an empty list gives −1.
    for (const Case& c : {Case{{T::Cpu, T::IntegratedGpu, T::DiscreteGpu, T::VirtualGpu}, 2},
                          Case{{T::Cpu, T::VirtualGpu, T::IntegratedGpu}, 2}, Case{{T::Other, T::VirtualGpu}, 1},
                          Case{{T::Cpu, T::Other}, 1}, Case{{T::Cpu}, 0}, Case{{T::IntegratedGpu, T::IntegratedGpu}, 0},
                          Case{{}, -1}}) {
        EXPECT_EQ(gpu::choose_adapter(c.types), c.chosen);
    }
}

}  // namespace
}  // namespace kestrune::kernels
