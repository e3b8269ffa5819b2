// A 32-bit model generating on a GPU runtime compiles each of its kernels once per client,
// whatever the prompt lengths and however many tokens it decodes: only the model's shapes are
// compiled in, and what changes from call to call (start positions, row and element counts) is
// passed at launch. Run on "wgpu" over lavapipe, and on "cuda:0" through the fake driver, NVRTC
// (through the test shim) and the emulation harness. Each step's logits also match the CPU
// backend's, so a variant reused at a new position computes that position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/compute/cuda.h"
#include "kestrune_core/src/compute/wgpu_backend.h"
#include "kestrune_core/src/kernels/cuda_client.h"
#include "kestrune_core/src/kernels/vulkan_client.h"
#include "kestrune_core/src/model/transformer.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

using test::random_tensor;

struct Shape {
    std::size_t hidden, heads, kv_heads, ffn;
};

constexpr std::size_t kVocab = 48;
constexpr std::size_t kDecodeSteps = 64;
constexpr std::size_t kPositions = 96;

ModelConfig config_of(const Shape& s) {
    ModelConfig c;
    c.architecture = "test";
    c.hidden_size = s.hidden;
    c.num_attention_heads = s.heads;
    c.num_kv_heads = s.kv_heads;
    c.num_layers = 2;
    c.intermediate_size = s.ffn;
    c.vocab_size = kVocab;
    c.max_seq_len = kPositions;
    c.head_dim = s.hidden / s.heads;
    c.rms_norm_eps = 1e-6f;  // the GPU norm's own epsilon, so the CPU backend is a reference
    return c;
}

ModelWeights weights_of(const ModelConfig& c) {
    std::mt19937 rng(29);
    const std::size_t h = c.hidden_size, q = c.num_attention_heads * c.head_dim, kv = c.num_kv_heads * c.head_dim;
    const std::size_t f = c.intermediate_size;
    ModelWeights w{random_tensor({kVocab, h}, rng, 1.0f), random_tensor({h}, rng, 1.0f), random_tensor({h, kVocab}, rng),
                   {}};
    for (std::size_t i = 0; i < c.num_layers; ++i) {
        w.layers.push_back(LayerWeights{random_tensor({h}, rng, 1.0f), random_tensor({h, q}, rng),
                                        random_tensor({h, kv}, rng), random_tensor({h, kv}, rng),
                                        random_tensor({q, h}, rng), random_tensor({h}, rng, 1.0f),
                                        random_tensor({h, f}, rng), random_tensor({h, f}, rng),
                                        random_tensor({f, h}, rng), {}, {}, {}});
    }
    return w;
}

std::vector<KvCache> caches_of(const ModelConfig& c) {
    std::vector<KvCache> caches;
    for (std::size_t i = 0; i < c.num_layers; ++i) {
        caches.push_back(KvCache::create(kPositions, c.num_kv_heads, c.head_dim).value());
    }
    return caches;
}

std::uint32_t greedy(const std::vector<float>& logits) {
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// A runtime under test: its backend on a client of its own (so the count starts at zero), the
// model it runs, and the variants that model needs there, one per kernel and model shape.
struct Runtime {
    const char* label;
    Shape shape;
    std::size_t variants;
    std::function<std::shared_ptr<kernels::KernelClient>()> client;  // null when unavailable here
    std::function<std::unique_ptr<ComputeBackend>(std::shared_ptr<kernels::KernelClient>)> backend;
};

std::shared_ptr<kernels::KernelClient> lavapipe_client() {
    if (!kestrune::test::use_lavapipe()) return nullptr;
    auto client = kernels::VulkanKernelClient::create();
    if (!client) ADD_FAILURE() << client.error();
    return client ? std::shared_ptr<kernels::KernelClient>(std::move(client).value()) : nullptr;
}

std::shared_ptr<kernels::KernelClient> fake_cuda_client() {
    const std::string shim = std::string(KESTRUNE_NVRTC_SHIM_DIR) + "/libnvrtc.so.13";
    if (std::string(KESTRUNE_NVRTC_SHIM_DIR).empty() || !std::filesystem::exists(shim)) return nullptr;
    auto nvrtc = gpu::nvrtc::Nvrtc::open(shim.c_str());
    if (!nvrtc) {
        ADD_FAILURE() << nvrtc.error();
        return nullptr;
    }
    auto client = kernels::CudaKernelClient::create(test::open_fake_device("driver=13000;gpu=cc:8.9"),
                                                    *nvrtc);
    if (!client) ADD_FAILURE() << client.error();
    return client ? std::shared_ptr<kernels::KernelClient>(std::move(client).value()) : nullptr;
}

const Runtime kRuntimes[] = {
    // Grouped heads: rope has two head layouts (4 query heads, 2 KV heads); RMS norm and the SiLU
    // product one variant each; the products run on the host.
    {"wgpu", {128, 4, 2, 192}, 4, lavapipe_client,
     [](std::shared_ptr<kernels::KernelClient> c) { return std::make_unique<WgpuBackend>(std::move(c)); }},
    // The model whose variants the harness holds: one rope layout, RMS norm, the SiLU product, and
    // the products (n, k) 128 x 128 (attention), 256 x 128 (gate, up) and 128 x 256 (down).
    {"cuda:0", {128, 2, 2, 256}, 6, fake_cuda_client,
     [](std::shared_ptr<kernels::KernelClient> c) { return std::make_unique<CudaBackend>(std::move(c), 0); }},
};

class GenerationVariants : public ::testing::TestWithParam<Runtime> {};

TEST_P(GenerationVariants, PromptsOfSeveralLengthsAndLongDecodingCompileEachKernelOnce) {
    const Runtime& r = GetParam();
    auto client = r.client();
    if (!client) GTEST_SKIP() << r.label << " cannot be opened here (lavapipe or the NVRTC shim is missing)";
    const ModelConfig config = config_of(r.shape);
    const Transformer gpu(config, weights_of(config), r.backend(client));
    const Transformer cpu(config, weights_of(config), std::make_unique<CpuBackend>());
    // Prompts of several lengths, each followed by decoding: a few steps, then 64. Every kernel
    // the model uses has run once the first prompt's first step is done.
    std::optional<std::size_t> settled;
    for (const std::size_t length : {1u, 4u, 7u, 12u}) {
        const std::size_t steps = length == 12 ? kDecodeSteps : 3;
        std::vector<std::uint32_t> input;
        for (std::size_t i = 0; i < length; ++i) input.push_back(static_cast<std::uint32_t>((5 * i + length) % kVocab));
        auto gpu_caches = caches_of(config);
        auto cpu_caches = caches_of(config);
        for (std::size_t step = 0; step <= steps; ++step) {
            const std::string what = std::string(r.label) + ": prompt of " + std::to_string(length) + ", step " +
                                     std::to_string(step);
            auto got = gpu.forward_last_row(input, gpu_caches);
            ASSERT_TRUE(got) << what << ": " << got.error().message;
            auto want = cpu.forward_last_row(input, cpu_caches);
            ASSERT_TRUE(want) << what;
            ASSERT_EQ(got->size(), want->size()) << what;
            for (std::size_t i = 0; i < got->size(); ++i) {
                ASSERT_NEAR((*got)[i], (*want)[i], 2e-4f * std::max(1.0f, std::fabs((*want)[i]))) << what << " at " << i;
            }
            // The CPU's choice, so both models read the same tokens.
            input = {greedy(*want)};
            if (settled) {
                ASSERT_EQ(client->compilations(), *settled) << what << ": a new variant was compiled";
            }
            if (!settled && step == 1) settled = client->compilations();
        }
    }
    EXPECT_EQ(client->compilations(), r.variants) << r.label;
}

INSTANTIATE_TEST_SUITE_P(Runtimes, GenerationVariants, ::testing::ValuesIn(kRuntimes),
                         [](const ::testing::TestParamInfo<Runtime>& param) {
                             std::string name = param.param.label;  // "cuda:0" -> "cuda_0"
                             std::replace(name.begin(), name.end(), ':', '_');
                             return name;
                         });

}  // namespace
}  // namespace kestrune::core
