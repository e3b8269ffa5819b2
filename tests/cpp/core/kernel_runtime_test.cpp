#include "kestrune_core/src/kernels/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/kernels/vulkan_client.h"
#include "kestrune_core/src/tensor.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_tensor.h"

namespace kestrune::kernels {
namespace {

using core::Tensor;
using core::testing::random_tensor;

// Kernel bodies that the product does not run on Vulkan (flash attention, the matrix product) are
// compiled to test-only SPIR-V beside this file, next to the product's own modules.
std::vector<std::uint32_t> read_words(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::span<const std::uint32_t> test_and_product_spirv(std::string_view module) {
    static const auto flash = read_words(KESTRUNE_TEST_SPIRV_DIR "/flash_attn.spv");
    static const auto matmul = read_words(KESTRUNE_TEST_SPIRV_DIR "/matmul.spv");
    if (module == "flash_attn") return flash;
    if (module == "matmul") return matmul;
    return embedded_spirv(module);
}

class KernelRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRUNE_REQUIRE_LAVAPIPE();
        auto made = VulkanKernelClient::create(test_and_product_spirv);
        ASSERT_TRUE(made) << made.error();
        client = std::move(made).value();
    }
    std::unique_ptr<DeviceBuffer> upload(const std::vector<float>& v) {
        auto b = client->create(v);
        EXPECT_TRUE(b) << b.error();
        return std::move(b).value();
    }
    std::unique_ptr<DeviceBuffer> zeros(std::size_t n) {
        auto b = client->empty(n * 4);
        EXPECT_TRUE(b) << b.error();
        return std::move(b).value();
    }
    std::vector<float> read(const DeviceBuffer& b) {
        auto v = client->read(b);
        EXPECT_TRUE(v) << v.error();
        return std::move(v).value();
    }
    // silu_mul over n values in the Part's geometry; gate, up and out hold `real` values each.
    Status<std::string> silu(std::uint32_t n, const DeviceBuffer& gate, const DeviceBuffer& up, const DeviceBuffer& out,
                             std::uint32_t wg_count) {
        const TensorArg args[] = {contiguous(gate, {n}), contiguous(up, {n}), contiguous(out, {n})};
        const std::uint32_t values[] = {n};
        return launch(*client, Kernel::SiluMul, {wg_count, 1, 1}, {256, 1, 1}, args, {}, values);
    }
    std::unique_ptr<VulkanKernelClient> client;
};

float host_silu_mul(float z, float up) { return (z * (1.0f / (1.0f + std::exp(0.0f - z)))) * up; }

TEST_F(KernelRuntime, SiluSkipsSurplusThreadsAndLeavesTheRestOfTheBufferAlone) {
    // n = 300 runs two workgroups; the output buffer is longer than declared, and its tail keeps
    // its marker values: threads 300 to 511 write nothing.
    const std::uint32_t n = 300;
    const Tensor gate = random_tensor({n}, 1), up = random_tensor({n}, 2);
    auto g = upload(gate.data), u = upload(up.data);
    auto out = upload(std::vector<float>(600, 7.0f));
    ASSERT_TRUE(silu(n, *g, *u, *out, 2));
    const auto got = read(*out);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], host_silu_mul(gate.data[i], up.data[i]), 2e-6f) << i;
    for (std::uint32_t i = n; i < 600; ++i) ASSERT_EQ(got[i], 7.0f) << i;
}

}  // namespace
}  // namespace kestrune::kernels
