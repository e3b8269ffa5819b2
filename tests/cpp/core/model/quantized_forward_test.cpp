// The quantized forward pass on the fake driver (every launch runs through the emulation
// harness): its attention routes agree with one another, and with the 32-bit model of the same
// file within what the 8-bit activations of the products allow; the generation loop, its
// limits and the timing line.
#include "kestrune_core/src/model/quantized_forward.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/model/gpu_kv_caches.h"
#include "kestrune_core/src/model/quantized_road.h"
#include "kestrune_core/src/model/transformer.h"
#include "tests/cpp/core/compute/quantized_cuda/backend_on_fake.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"
#include "tests/cpp/core/model/quantized_fixture.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

using test::FixtureShape;
using test::QuantizedFixture;
using test::quantized_fixture;

std::unique_ptr<QuantizedTransformer> model_on(const QuantizedFixture& f, const std::string& config = "gpu=cc:8.9") {
    auto backend = test::backend_on(config);
    if (!backend) return nullptr;
    auto model = build_quantized_transformer(f.config, f.file, f.mapping(), std::move(backend));
    if (!model) ADD_FAILURE() << model.error();
    return model ? std::move(model).value() : nullptr;
}

InferenceSession session_for(const QuantizedTransformer& model, std::size_t positions, bool gpu_caches) {
    InferenceSession s;
    for (std::size_t i = 0; i < model.config().num_layers; ++i) {
        s.host.push_back(KvCache::create(positions, model.config().num_kv_heads, model.config().head_dim).value());
    }
    if (gpu_caches) s.gpu = create_gpu_kv_caches(model.backend(), model.config(), positions);
    return s;
}

// Logits of a 7-token prompt, then of two single-token steps, row after row.
std::vector<float> run_steps(const QuantizedTransformer& model, bool gpu_caches) {
    InferenceSession session = session_for(model, 16, gpu_caches);
    EXPECT_EQ(session.use_gpu_kv(), gpu_caches);
    const std::vector<std::uint32_t> prompt = {1, 17, 63, 4, 50, 8, 0};
    auto logits = quantized_forward(model, prompt, session);
    if (!logits) {
        ADD_FAILURE() << logits.error().message;
        return {};
    }
    std::vector<float> all = logits->data;
    for (const std::uint32_t token : {5u, 60u}) {
        auto step = quantized_forward(model, std::span(&token, 1), session);
        if (!step) {
            ADD_FAILURE() << step.error().message;
            return {};
        }
        EXPECT_EQ(step->shape, (Shape{1, model.config().vocab_size}));
        all.insert(all.end(), step->data.begin(), step->data.end());
    }
    EXPECT_EQ(session.host.back().len(), 9u);
    if (gpu_caches) {
        EXPECT_EQ(session.gpu.back().len(), 9u);
    }
    return all;
}

float max_abs(const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float relative, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const float bound = relative * max_abs(want);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], bound) << what << " at " << i;
    }
}

// The 32-bit model of the same file on the host backend, run over the same ids.
std::vector<float> host_reference(const QuantizedFixture& f) {
    auto weights = load_f32_weights(f.config, f.file.tensors, f.mapping());
    EXPECT_TRUE(weights.ok());
    const Transformer model(f.config, std::move(weights).value(), std::make_unique<CpuBackend>());
    std::vector<KvCache> caches;
    for (std::size_t i = 0; i < f.config.num_layers; ++i) {
        caches.push_back(KvCache::create(16, f.config.num_kv_heads, f.config.head_dim).value());
    }
    const std::vector<std::uint32_t> prompt = {1, 17, 63, 4, 50, 8, 0};
    std::vector<float> all = model.forward(prompt, caches)->data;
    for (const std::uint32_t token : {5u, 60u}) {
        const auto row = model.forward(std::span(&token, 1), caches)->data;
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

// Without the 8-bit products (the 32-bit kernels take every product) the pass follows the
// 32-bit model of the same file closely, by every attention route. The 8-bit products round
// each activation to one of 255 steps of its block's largest value, and a value that lands on
// the other side of a step (by a difference of rounding elsewhere) moves what follows by up to
// a step: they are held to a looser bound.
TEST(QuantizedForward, RoutesFollowThe32BitModel) {
    const std::string f32_products = "gpu=cc:8.9;refuse=q4k_mma+q4k_dp4a";
    // Small feed-forward and vocabulary: every launch runs in the emulation harness.
    // (the separate bias and rope kernels are compared from Python, by their tokens).
    const FixtureShape shapes[] = {{.ff = 256, .vocab = 64, .biases = true},
                                   {.architecture = "llama", .ff = 256, .vocab = 64, .layers = 1},
                                   {.heads = 2, .kv_heads = 1, .head_dim = 128, .ff = 256, .vocab = 64, .layers = 1},
                                   // Heads of an odd size: the last value of each is not rotated
                                   // but still takes its bias.
                                   {.hidden = 768, .heads = 256, .kv_heads = 128, .head_dim = 3, .ff = 256,
                                    .vocab = 64, .layers = 1, .biases = true}};
    for (const FixtureShape& shape : shapes) {
        SCOPED_TRACE(shape.architecture + " head size " + std::to_string(shape.head_dim));
        const QuantizedFixture f = quantized_fixture(shape);
        const std::vector<float> reference = host_reference(f);
        const auto f32 = model_on(f, f32_products);
        ASSERT_TRUE(f32);
        const std::vector<float> gpu = run_steps(*f32, true);
        expect_close(gpu, reference, 1e-4f, "32-bit products");
        if (!shape.biases) continue;  // the other routes and the 8-bit products on one shape
        expect_close(run_steps(*f32, false), reference, 1e-4f, "host attention");
        const auto per_position = model_on(f, f32_products + "+prefill_attn");
        ASSERT_TRUE(per_position);
        expect_close(run_steps(*per_position, true), reference, 1e-4f, "per-position attention");
        const auto eight_bit = model_on(f);
        ASSERT_TRUE(eight_bit);
        expect_close(run_steps(*eight_bit, true), reference, 2e-2f, "8-bit products");
    }
}

std::vector<nlohmann::json> read_launches(const std::string& log) {
    std::ifstream in(log);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    std::remove(log.c_str());
    return out;
}

std::vector<std::string> names_of(const std::vector<nlohmann::json>& launches) {
    std::vector<std::string> names;
    for (const auto& launch : launches) names.push_back(launch["kernel"]);
    return names;
}

const nlohmann::json& only(const std::vector<nlohmann::json>& launches, const std::string& kernel) {
    const nlohmann::json* found = nullptr;
    for (const auto& launch : launches) {
        if (launch["kernel"] != kernel) continue;
        EXPECT_EQ(found, nullptr) << kernel << " launched more than once";
        found = &launch;
    }
    if (found == nullptr) throw std::runtime_error(kernel + " not launched");
    return *found;
}

// The launches of a 7-token prompt pass and of the 1-token step after it, one layer with biases:
// the tensor-core products for several rows and dp4a for one (with their activation
// quantizer), the Q6_K matrices on the 32-bit kernel, and the rows this pass chooses itself.
TEST(QuantizedForward, LaunchRowsOfAPromptPassAndADecodeStep) {
    const QuantizedFixture f = quantized_fixture({.ff = 256, .vocab = 64, .layers = 1, .biases = true});
    const test::TempFolder folder;
    const std::string log = (folder.path() / "launches.jsonl").string();
    const auto model = model_on(f, "gpu=cc:8.9;log=" + log);
    ASSERT_TRUE(model);
    InferenceSession session = session_for(*model, 16, true);
    (void)read_launches(log);
    const std::vector<std::uint32_t> prompt = {1, 17, 63, 4, 50, 8, 0};
    ASSERT_TRUE(quantized_forward(*model, prompt, session).ok());
    const auto prompt_pass = read_launches(log);
    const std::uint32_t token = 5;
    ASSERT_TRUE(quantized_forward(*model, std::span(&token, 1), session).ok());
    const auto decode_step = read_launches(log);

    const auto product = [](const char* kernel) {
        return std::vector<std::string>{"quantize_q8_1", kernel};
    };
    const auto pass_names = [&](const char* q4k, const char* attention) {
        std::vector<std::string> names = {"rmsnorm_f32"};
        const auto add = [&](std::vector<std::string> more) { names.insert(names.end(), more.begin(), more.end()); };
        add(product(q4k));                                           // q
        add(product(q4k));                                           // k
        add({"q6k_matmul_f32"});                                     // v
        add({"fused_bias_rope_f32", "fused_bias_rope_f32", "vadd_f32", "bias_add_f32", attention});
        add(product(q4k));                                           // output projection
        add({"vadd_f32", "rmsnorm_f32"});
        add(product(q4k));                                           // gate
        add(product(q4k));                                           // up
        add({"silu_mul_f32", "q6k_matmul_f32", "vadd_f32", "rmsnorm_f32", "q6k_matmul_f32"});
        return names;
    };
    EXPECT_EQ(names_of(prompt_pass), pass_names("q4k_matmul_mma", "prefill_attention_f32"));
    EXPECT_EQ(names_of(decode_step), pass_names("q4k_matmul_dp4a", "decode_attention_f32"));

    // (h, n, 1) blocks of clamp(L, 32, 256) threads with 4 T + 8 bytes; counts h, g, d, n, L, start.
    const auto& prefill = only(prompt_pass, "prefill_attention_f32");
    EXPECT_EQ(prefill["grid"], nlohmann::json({4, 7, 1}));
    EXPECT_EQ(prefill["block"], nlohmann::json({32, 1, 1}));
    EXPECT_EQ(prefill["shared"], 136);
    const auto& p = prefill["params"];
    EXPECT_EQ(std::vector<int>(p.begin() + 4, p.end()), (std::vector<int>{4, 2, 64, 7, 7, 0}));
    // (h, 1, 1) blocks of clamp(L, 1, 32) threads with T (4 d + 8) bytes; L = 8 after the append.
    const auto& decode = only(decode_step, "decode_attention_f32");
    EXPECT_EQ(decode["grid"], nlohmann::json({4, 1, 1}));
    EXPECT_EQ(decode["block"], nlohmann::json({8, 1, 1}));
    EXPECT_EQ(decode["shared"], 8 * (4 * 64 + 8));
    const auto& d = decode["params"];
    EXPECT_EQ(std::vector<int>(d.begin() + 4, d.end()), (std::vector<int>{4, 2, 64, 8}));
    // ceil(n F / 1024) blocks of 1024 threads over n F values.
    const auto& silu = only(prompt_pass, "silu_mul_f32");
    EXPECT_EQ(silu["grid"], nlohmann::json({2, 1, 1}));
    EXPECT_EQ(silu["block"], nlohmann::json({1024, 1, 1}));
    EXPECT_EQ(silu["shared"], 0);
    EXPECT_EQ(silu["params"][2], 7 * 256);
}

// A prompt pass of more rows than the device's grid y limit (and the decode steps after it), by
// each product path: the row kernels launch in runs within the limit, and every logit is the one
// of the same routes under the default limit, bit for bit.
TEST(QuantizedForward, APromptBeyondTheGridYLimitGivesTheSameLogits) {
    const QuantizedFixture f = quantized_fixture({.ff = 256, .vocab = 64, .layers = 1, .biases = true});
    const test::TempFolder folder;
    const std::string log = (folder.path() / "launches.jsonl").string();
    for (const std::string routes : {"", ";refuse=q4k_mma", ";refuse=q4k_mma+q4k_dp4a"}) {
        SCOPED_TRACE(routes);
        const auto whole = model_on(f, "gpu=cc:8.9" + routes);
        ASSERT_TRUE(whole);
        const std::vector<float> want = run_steps(*whole, true);
        std::remove(log.c_str());
        const auto in_runs = model_on(f, "gpu=cc:8.9,grid_y:3;log=" + log + routes);
        ASSERT_TRUE(in_runs);
        const std::vector<float> got = run_steps(*in_runs, true);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        int prompt_attention = 0;
        for (const auto& launch : read_launches(log)) {
            EXPECT_LE(launch["grid"][1].get<unsigned>(), 3u) << launch;
            if (launch["kernel"] == "prefill_attention_f32") ++prompt_attention;
        }
        EXPECT_EQ(prompt_attention, 3) << "7 rows in runs of 3, 3 and 1";
    }
}

TEST(QuantizedForward, GenerationLimitsAndTimingLine) {
    const QuantizedFixture f = quantized_fixture({.ff = 256, .vocab = 64, .context = 8});
    const auto model = model_on(f);
    ASSERT_TRUE(model);
    GenerateConfig greedy{{}, 30, 0.0f, 1.0f};
    const std::vector<std::uint32_t> prompt = {3, 1, 4};
    const auto empty = model->generate({}, greedy);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "token_ids is empty: no prompt position to sample from");
    const auto overflow = model->generate(prompt, greedy);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message, R"x(gpu kv append: Compute("KV cache overflow: 8 + 1 > 8 (max_seq_len=8)"))x");
    greedy.max_tokens = 6;  // 3 + 6 - 1 positions run: within the context
    const auto ids = model->generate(prompt, greedy);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    EXPECT_EQ(ids->size(), 6u);
    const std::vector<std::uint32_t> out_of_vocabulary = {64};
    const auto beyond = model->generate(out_of_vocabulary, greedy);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().message.rfind("embedding gather: ", 0), 0u) << beyond.error().message;

    EXPECT_EQ(forward_timing_line(12, 25, 10, 3, 1),
              "[CORE] forward() prefill: seq_len=12 total=25ms (2.1ms/tok) | matmul=10ms attn=3ms elem=1ms\n");
    EXPECT_EQ(forward_timing_line(7, 0, 0, 0, 0),
              "[CORE] forward() prefill: seq_len=7 total=0ms (0.0ms/tok) | matmul=0ms attn=0ms elem=0ms\n");
}

// Each driver call of a generation failing in turn (its first, second, ... call of that entry,
// until three calls in a row succeed: the generation no longer reaches it; a failed GPU cache
// allocation is the only failure a call absorbs, at most two in a row on one layer): a call that
// fails says so, and one that succeeds gives the clean run's tokens; after a failure the next clean
// call gives them too, and the device's free memory is back at its level after the first call
// (scratch and tables are rebuilt, nothing is left behind).
void check_each_failed_driver_call(const std::string& routes) {
    const QuantizedFixture f = quantized_fixture({.ff = 256, .vocab = 64, .layers = 1, .context = 16, .biases = true});
    const std::vector<std::uint32_t> prompt = {3, 1, 4};  // a prompt pass of several rows, then a decode step
    const GenerateConfig greedy{{}, 2, 0.0f, 1.0f};
    const auto model = model_on(f, routes);
    ASSERT_TRUE(model) << routes;
    const auto want = model->generate(prompt, greedy);
    ASSERT_TRUE(want.ok()) << want.error().message;
    const auto steady_free = model->backend().device().memory_info()->free_bytes;
    const auto& driver = model->backend().device().driver();
    for (const char* entry : {"cuMemAlloc_v2", "cuMemsetD8Async", "cuMemcpyHtoDAsync_v2", "cuMemcpyDtoHAsync_v2",
                              "cuMemcpyDtoDAsync_v2", "cuLaunchKernel", "cuCtxSynchronize"}) {
        int failures = 0;
        for (int n = 1, clean_in_a_row = 0; clean_in_a_row < 3; ++n) {
            const std::string what = routes + ", " + entry + " call " + std::to_string(n);
            test::reconfigure_fake(driver, routes + ";fail=" + entry + ":1@" + std::to_string(n));
            const auto got = model->generate(prompt, greedy);
            test::reconfigure_fake(driver, routes);
            if (got.ok()) {
                EXPECT_EQ(*got, *want) << what << ": other tokens reported as success";
                ++clean_in_a_row;
                continue;
            }
            EXPECT_NE(got.error().message.find("CUDA_ERROR_INVALID_VALUE"), std::string::npos)
                << what << ": " << got.error().message;
            ++failures;
            clean_in_a_row = 0;
            const auto again = model->generate(prompt, greedy);
            ASSERT_TRUE(again.ok()) << what << ": " << again.error().message;
            EXPECT_EQ(*again, *want) << what;
            EXPECT_EQ(model->backend().device().memory_info()->free_bytes, steady_free) << what;
        }
        EXPECT_GT(failures, 0) << routes << ", " << entry << ": the generation never reached it";
    }
}

TEST(QuantizedForward, EachFailedDriverCallFailsTheCallAndTheModelRecovers) {
    check_each_failed_driver_call("gpu=cc:8.9");
}

// The separate bias, rotation and norm kernels, attention per position and 32-bit products.
TEST(QuantizedForward, EachFailedDriverCallOnTheFallbackKernels) {
    check_each_failed_driver_call("gpu=cc:8.9;refuse=prefill_attn+fused+fused_rn+q4k_mma+q4k_dp4a");
}

}  // namespace
}  // namespace kestrune::core
