// CudaBackend: its names, and its matrix product's checks and launch geometry run for real on a
// Vulkan client (lavapipe) that holds the same matrix-product body the CUDA client compiles.
#include "kestrune_core/src/compute/cuda.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kestrune_core/src/compute/cpu.h"
#include "tests/cpp/core/kernels/test_spirv.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

using test::random_tensor;

// Indices 0 to 3 are named "cuda:N", and 4 and 17 both fall back to plain "cuda". device_index
// still returns the index it was given. A null kernel client is enough here, because only the name
// and the index are read.
TEST(CudaBackend, NamesTheFirstFourDevicesAndNoneBeyond) {
    const std::pair<std::size_t, std::string_view> names[] = {
        {0, "cuda:0"}, {1, "cuda:1"}, {2, "cuda:2"}, {3, "cuda:3"}, {4, "cuda"}, {17, "cuda"}};
    for (auto [index, name] : names) {
        const CudaBackend backend(nullptr, index);
        EXPECT_EQ(backend.name(), name) << index;
        EXPECT_EQ(backend.device_index(), index);
    }
}

// SetUp builds a Vulkan client from the test SPIR-V and gives it, as shared ownership, to a
// CudaBackend on device 0. Every matmul below then runs its shape checks and launch on that
// client.
class CudaBackendOnLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRUNE_REQUIRE_LAVAPIPE();
        auto client = kernels::VulkanKernelClient::create(test::test_and_product_spirv);
        ASSERT_TRUE(client) << client.error();
        // The client is moved out of its result into a shared_ptr, because the backend holds the
        // client by shared ownership.
        backend = std::make_unique<CudaBackend>(std::shared_ptr<kernels::KernelClient>(std::move(client).value()), 0);
    }
    std::unique_ptr<CudaBackend> backend;
};

// Shapes whose products need one, several and partly filled 16 x 16 workgroups each way.
TEST_F(CudaBackendOnLavapipe, MatmulEqualsTheHostProduct) {
    struct Case {
        std::size_t m, k, n;
    };
    // Each output dimension needs ceil(d / 16) workgroups. For 17x3 . 3x33 that is 2 one way and 3
    // the other, the last of each partly filled. In 5x0 . 0x3 the inner dimension is empty, so
    // every entry is an empty sum.
    for (const Case& c : {Case{2, 3, 4}, Case{17, 3, 33}, Case{1, 64, 100}, Case{32, 16, 16}, Case{5, 0, 3}}) {
        const Tensor a = random_tensor({c.m, c.k}, 1), b = random_tensor({c.k, c.n}, 2);
        auto got = backend->matmul(a, b);
        ASSERT_TRUE(got) << got.error().message;
        auto want = matmul_2d(a, b);
        ASSERT_TRUE(want);
        EXPECT_EQ(got->shape, (Shape{c.m, c.n}));
        ASSERT_EQ(got->data.size(), want->data.size());
        for (std::size_t i = 0; i < got->data.size(); ++i) {
            // The tolerance is absolute (1e-5) for magnitudes up to 1 and relative above that. For
            // example, a wanted 200 allows a gap of 2e-3.
            ASSERT_NEAR(got->data[i], want->data[i], 1e-5f * std::max(1.0f, std::fabs(want->data[i])))
                << c.m << "x" << c.k << " . " << c.k << "x" << c.n << " at " << i;
        }
    }
    // The left operand has shape 0x3 and empty data, yet the product still succeeds with shape
    // 0x4.
    auto no_rows = backend->matmul(Tensor{{}, {0, 3}}, random_tensor({3, 4}, 3));
    ASSERT_TRUE(no_rows);
    EXPECT_EQ(no_rows->shape, (Shape{0, 4}));
}

TEST_F(CudaBackendOnLavapipe, MatmulRefusesBadShapesWithTheirTexts) {
    auto message = [](const CallError& e) { return e.message; };
    EXPECT_EQ(message(backend->matmul(random_tensor({6}, 1), random_tensor({6, 1}, 2)).error()),
              "matmul requires 2D tensors");
    EXPECT_EQ(message(backend->matmul(random_tensor({2, 3}, 1), random_tensor({3}, 2)).error()),
              "matmul requires 2D tensors");
    EXPECT_EQ(message(backend->matmul(random_tensor({2, 3}, 1), random_tensor({4, 5}, 2)).error()),
              "inner dimensions must match: 3 vs 4");
    // Dimensions equal in their low 32 bits only are no match.
    const std::size_t wide = (std::size_t{1} << 32) + 3;
    // Both operands hold no data. wide equals 3 in its low 32 bits, and the message prints its
    // full 64-bit value.
    EXPECT_EQ(message(backend->matmul(Tensor{{}, {0, wide}}, Tensor{{}, {3, 0}}).error()),
              "inner dimensions must match: " + std::to_string(wide) + " vs 3");
}

}  // namespace
}  // namespace kestrune::core
