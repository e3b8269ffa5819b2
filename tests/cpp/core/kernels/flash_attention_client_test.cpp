// flash_attention_kernel through the whole CUDA path without a GPU: the CUDA client compiles the
// variant with the real NVRTC (through the test shim, which records each image with its source)
// and loads it into the fake driver, which runs the harness unit built from that same source. The result equals host attention on a table of shapes, each head layout compiles once,
// and the runtime's failures come back as errors with their text, nothing launched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/gpu/device_buffer.h"
#include "kestrune_core/src/kernels/cuda_client.h"
#include "kestrune_core/src/kernels/cuda_source.h"
#include "kestrune_core/src/kernels/flash_attn.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"
#include "tests/cpp/core/random_data.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::kernels {
namespace {

using test::open_fake_device;

std::string shim_path() { return std::string(KESTRUNE_NVRTC_SHIM_DIR) + "/libnvrtc.so.13"; }

// A client on the fake device configured by `config`, compiling through the shim.
std::unique_ptr<CudaKernelClient> client_on_fake(const std::string& config) {
    auto nvrtc = gpu::nvrtc::Nvrtc::open(shim_path().c_str());
    if (!nvrtc) {
        ADD_FAILURE() << nvrtc.error();
        return nullptr;
    }
    auto client = CudaKernelClient::create(open_fake_device(config), *nvrtc);
    if (!client) {
        ADD_FAILURE() << client.error();
        return nullptr;
    }
    return std::move(client).value();
}

class FlashAttentionClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KESTRUNE_NVRTC_SHIM_DIR).empty() || !std::filesystem::exists(shim_path())) {
            GTEST_SKIP() << "the NVRTC shim was not built: no NVRTC here";
        }
    }
};

TEST_F(FlashAttentionClient, EqualsHostAttentionAndCompilesOncePerHeadLayout) {
    auto client = client_on_fake("driver=13000;gpu=cc:8.9");
    ASSERT_TRUE(client);
    struct Shape {
        std::uint64_t head_dim, n_heads, n_kv_heads, rows, kv_len, start_pos;
    };
    // Head layouts the harness holds; rows appended to start_pos cached positions (kv_len =
    // start_pos + rows), as the quantized pass launches them.
    const Shape shapes[] = {
        {64, 4, 2, 1, 1, 0}, {64, 4, 2, 7, 7, 0}, {64, 4, 2, 1, 12, 11}, {64, 4, 2, 3, 9, 6},
        {64, 32, 8, 2, 5, 3}, {96, 6, 2, 4, 10, 6}, {128, 8, 2, 1, 6, 5}, {128, 8, 2, 5, 5, 0},
    };
    std::mt19937 random(11);
    std::set<std::vector<std::uint64_t>> layouts;
    for (const Shape& s : shapes) {
        const std::string what = "head_dim " + std::to_string(s.head_dim) + ", heads " + std::to_string(s.n_heads) + "/" +
                                 std::to_string(s.n_kv_heads) + ", rows " + std::to_string(s.rows) + ", kv_len " +
                                 std::to_string(s.kv_len);
        const auto q = test::random_floats(s.rows * s.n_heads * s.head_dim, random);
        const auto k = test::random_floats(s.kv_len * s.n_kv_heads * s.head_dim, random);
        const auto v = test::random_floats(s.kv_len * s.n_kv_heads * s.head_dim, random);
        auto got = flash_attention(*client, q, k, v, {s.rows, s.kv_len, s.start_pos, s.head_dim, s.n_heads, s.n_kv_heads});
        ASSERT_TRUE(got) << what << ": " << got.error();
        auto want = core::attention_f32(q, k, v, {s.n_heads, s.n_kv_heads, s.head_dim, s.rows, s.kv_len, s.start_pos, true});
        ASSERT_TRUE(want) << what;
        ASSERT_EQ(got->size(), want->data.size()) << what;
        for (std::size_t i = 0; i < got->size(); ++i) {
            ASSERT_LE(std::fabs((*got)[i] - want->data[i]), 2e-5f) << what << ": value " << i;
        }
        layouts.insert({s.head_dim, s.n_heads, s.n_kv_heads});
        EXPECT_EQ(client->compilations(), layouts.size()) << what;
    }
}

// Query rows go in grid y: a block of more rows than the device allows there launches in runs,
// each within the limit, with the same bits as one launch.
TEST_F(FlashAttentionClient, RowsBeyondTheGridYLimitLaunchInRuns) {
    const test::TempFolder folder;
    const std::string log = (folder.path() / "launches.jsonl").string();
    std::mt19937 random(5);
    const FlashAttentionCall call{8, 10, 2, 64, 4, 2};
    const auto q = test::random_floats(call.rows * call.n_heads * call.head_dim, random);
    const auto k = test::random_floats(call.kv_len * call.n_kv_heads * call.head_dim, random);
    const auto v = test::random_floats(call.kv_len * call.n_kv_heads * call.head_dim, random);
    // The fake's configuration is the process's: one device at a time.
    auto whole = client_on_fake("driver=13000;gpu=cc:8.9");
    ASSERT_TRUE(whole);
    auto want = flash_attention(*whole, q, k, v, call);
    whole.reset();
    auto in_runs = client_on_fake("driver=13000;gpu=cc:8.9,grid_y:3;log=" + log);
    ASSERT_TRUE(in_runs);
    EXPECT_EQ(in_runs->max_workgroups_y(), 3u);
    auto got = flash_attention(*in_runs, q, k, v, call);
    ASSERT_TRUE(want) << want.error();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), want->size());
    EXPECT_EQ(std::memcmp(got->data(), want->data(), got->size() * sizeof(float)), 0);

    std::ifstream in(log);
    std::vector<std::uint64_t> rows;
    for (std::string line; std::getline(in, line);) {
        const auto launch = nlohmann::json::parse(line);
        if (launch["kernel"] != "flash_attention_kernel_f32") continue;
        rows.push_back(launch["grid"][1]);
    }
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{3, 3, 2}));
}

// Generation threads share the process's one client: calls from several threads at once each get
// their own result, and the layout still compiles once.
TEST_F(FlashAttentionClient, ThreadsAttendAtOnceOnOneClient) {
    auto client = client_on_fake("driver=13000;gpu=cc:8.9");
    ASSERT_TRUE(client);
    constexpr int kThreads = 4;
    std::mt19937 random(23);
    std::vector<std::vector<float>> q(kThreads), kv(kThreads), alone(kThreads), together(kThreads);
    // Thread i: 1 + i rows appended to 2 + i cached positions.
    auto call_of = [](int i) {
        const auto n = static_cast<std::uint64_t>(i);
        return FlashAttentionCall{1 + n, 3 + 2 * n, 2 + n, 64, 4, 2};
    };
    for (int i = 0; i < kThreads; ++i) {
        const auto c = call_of(i);
        q[i] = test::random_floats(c.rows * 4 * 64, random);
        kv[i] = test::random_floats(c.kv_len * 2 * 64, random);
        auto got = flash_attention(*client, q[i], kv[i], kv[i], c);
        ASSERT_TRUE(got) << got.error();
        alone[i] = *got;
    }
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto got = flash_attention(*client, q[i], kv[i], kv[i], call_of(i));
            if (got) together[i] = *got;
            else errors[i] = got.error();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "") << "thread " << i;
        EXPECT_EQ(together[i], alone[i]) << "thread " << i;
    }
    EXPECT_EQ(client->compilations(), 1u);
}

// Each driver call of an attention failing in turn (its first, second, ... call, until the
// attention no longer reaches that call): the attention fails with the driver's text, never
// answers wrongly, leaves no device memory behind, and the client's next attention is right.
// Frees and context switches are left out: a failed release has no one to report to.
TEST_F(FlashAttentionClient, EachFailedDriverCallFailsTheAttentionAndTheNextOneRecovers) {
    std::mt19937 random(17);
    const FlashAttentionCall call{3, 5, 2, 64, 4, 2};
    const auto q = test::random_floats(3 * 4 * 64, random);
    const auto k = test::random_floats(5 * 2 * 64, random);
    const auto v = test::random_floats(5 * 2 * 64, random);
    auto want = core::attention_f32(q, k, v, {4, 2, 64, 3, 5, 2, true});
    ASSERT_TRUE(want);
    const auto matches = [&](const std::vector<float>& got) {
        if (got.size() != want->data.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (!(std::fabs(got[i] - want->data[i]) <= 2e-5f)) return false;
        }
        return true;
    };
    for (const char* entry : {"cuMemAlloc_v2", "cuMemcpyHtoDAsync_v2", "cuMemsetD8Async", "cuCtxSynchronize",
                              "cuModuleLoadData", "cuModuleGetFunction", "cuLaunchKernel", "cuMemcpyDtoHAsync_v2"}) {
        for (int n = 1;; ++n) {
            const std::string what = std::string(entry) + " call " + std::to_string(n);
            const std::string config = "driver=13000;gpu=cc:8.9;fail=" + std::string(entry) + ":999@" + std::to_string(n);
            auto client = client_on_fake(config);
            ASSERT_TRUE(client) << what;
            // A second handle on the same fake device, to watch its free memory.
            auto device = gpu::cuda::CudaDevice::open(test::open_fake_driver(config), 0);
            ASSERT_TRUE(device) << what;
            const auto before = (*device)->memory_info();
            ASSERT_TRUE(before) << what;
            auto failed = flash_attention(*client, q, k, v, call);
            const auto after = (*device)->memory_info();
            ASSERT_TRUE(after) << what;
            EXPECT_EQ(after->free_bytes, before->free_bytes) << what;
            if (failed) {
                EXPECT_TRUE(matches(*failed)) << what;
                EXPECT_GT(n, 1) << what << ": the attention never reached this call";
                break;
            }
            EXPECT_NE(failed.error().find("CUDA_ERROR_UNKNOWN"), std::string::npos) << what << ": " << failed.error();
            auto next = flash_attention(*client, q, k, v, call);
            ASSERT_TRUE(next) << what << ": " << next.error();
            EXPECT_TRUE(matches(*next)) << what;
        }
    }
}

TEST_F(FlashAttentionClient, RuntimeFailuresComeBackWithTheirText) {
    std::mt19937 random(5);
    const auto q = test::random_floats(4 * 64, random);
    const auto kv = test::random_floats(2 * 2 * 64, random);
    const FlashAttentionCall call{1, 2, 1, 64, 4, 2};
    {
        // The driver refuses the kernel's module (machine code for sm_89).
        auto client = client_on_fake("driver=13000;gpu=cc:8.9;refuse=flash_attn");
        ASSERT_TRUE(client);
        auto got = flash_attention(*client, q, kv, kv, call);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find("CUDA_ERROR_INVALID_IMAGE"), std::string::npos) << got.error();
    }
    auto client = client_on_fake("driver=13000;gpu=cc:8.9");
    ASSERT_TRUE(client);
    // A head layout the harness was not built with: NVRTC compiles it, the fake refuses the image.
    const auto q6 = test::random_floats(6 * 64, random);
    const auto kv3 = test::random_floats(2 * 3 * 64, random);
    auto got = flash_attention(*client, q6, kv3, kv3, {1, 2, 1, 64, 6, 3});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("CUDA_ERROR_INVALID_IMAGE"), std::string::npos) << got.error();
    // No KV heads: the variant's group cannot be derived, nothing is compiled.
    got = flash_attention(*client, q, kv, kv, {1, 2, 1, 64, 4, 0});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "flash_attention_kernel: division by zero");
    // A count past the kernels' range.
    got = flash_attention(*client, q, kv, kv, {std::uint64_t{1} << 32, 2, 1, 64, 4, 2});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "flash_attention_kernel: rows 4294967296 does not fit in 32 bits");
    got = flash_attention(*client, q, kv, kv, {1, 2, std::uint64_t{1} << 31, 64, 4, 2});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "count out of range for flash_attention_kernel: 2147483648");
    EXPECT_EQ(client->compilations(), 0u);
}

// The fake checks a portable entry's launch against the parameter list of the module it loaded:
// the one argument block the compiled text declares. A block one tensor short, or one word long,
// is refused; the block the client builds runs.
TEST_F(FlashAttentionClient, ALaunchWhoseArgumentBlockIsNotTheEntrysIsRefused) {
    const auto device = open_fake_device("driver=13000;gpu=cc:8.9");
    auto nvrtc = gpu::nvrtc::Nvrtc::open(shim_path().c_str());
    ASSERT_TRUE(nvrtc) << nvrtc.error();
    auto client = CudaKernelClient::create(device, *nvrtc);
    ASSERT_TRUE(client) << client.error();
    // The trial launch compiles and loads silu_mul_kernel as the client's first variant.
    ASSERT_TRUE(trial_launch(**client));
    const auto silu = device->function("kr_variant_0", "silu_mul_kernel_f32");
    ASSERT_TRUE(silu);
    auto gate = device->alloc_zeroed(4), up = device->alloc_zeroed(4), out = device->alloc_zeroed(4);
    ASSERT_TRUE(gate && up && out);
    const std::uint64_t pointers[] = {gate->address(), up->address(), out->address()};
    const std::uint32_t lengths[] = {1, 1, 1};
    const std::uint32_t count[] = {1};  // the element count, a launch argument
    const std::vector<std::byte> right = kernel_arguments(pointers, lengths, count);
    std::vector<std::byte> one_tensor_short = kernel_arguments(std::span(pointers, 2), std::span(lengths, 2), count);
    std::vector<std::byte> one_word_long = right;
    one_word_long.resize(right.size() + 4);
    for (const std::vector<std::byte>* wrong : {&one_tensor_short, &one_word_long}) {
        auto launched = device->launch(*silu, {1, 1, 1}, {256, 1, 1}, 0, *wrong);
        ASSERT_FALSE(launched) << wrong->size() << " bytes";
        EXPECT_EQ(launched.error().code, gpu::cuda::kErrorInvalidValue) << wrong->size() << " bytes";
    }
    EXPECT_TRUE(device->launch(*silu, {1, 1, 1}, {256, 1, 1}, 0, right));
    EXPECT_TRUE(device->synchronize());
}

}  // namespace
}  // namespace kestrune::kernels
