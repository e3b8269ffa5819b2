// QuantizedCudaBackend on the fake driver, whose launches run the kernels through the emulation
// harness: which modules construction needs and what the optional ones decide, the product
// choice, the launch table (read back from the fake's launch log), the buffer pool and the
// activation scratch buffer, count checks, and results equal to the kernels run directly in the
// harness (which the kernel tests hold to the host references).
#include "kestrune_core/src/compute/quantized_cuda/backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/kernel_diagnostics.h"
#include "tests/cpp/core/compute/quantized_cuda/backend_on_fake.h"
#include "tests/cpp/core/fake_gpu/kernel_test_support.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

using test::backend_on;
using test::expect_same_bits;
using test::LaunchConfig;

// Each case configures the fake driver and states whether construction succeeds and which optional
// products, quantizer and diagnostics result; refusing q4k, q6k, elem or attn, a lower capability,
// the older driver, a failed retain or attribute query, a grid y limit of 0, or no device gives no
// backend.
TEST(QuantizedCudaBackend, ModuleOutcomes) {
    const std::string all_loaded =
        R"j({"backend":"quantized-cuda","dispatch_path":"MMA tensor core (prefill) + dp4a (decode)","dp4a_matmul":true,)j"
        R"j("fused_bias_rope":true,"fused_residual_norm":true,"mma_tensor_core":true,"q4k_matmul_f32":true,)j"
        R"j("q6k_matmul_f32":true})j";
    // Replaces the first occurrence only; if `from` is absent, find returns npos and replace
    // throws std::out_of_range, so each replaced piece must be in the text.
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // With the dp4a product off, the dispatch path is the scalar one and dp4a_matmul false, while
    // mma_tensor_core stays true because its module loaded.
    const std::string f32_path = with(with(all_loaded, "MMA tensor core (prefill) + dp4a (decode)", "f32 (scalar)"),
                                      R"("dp4a_matmul":true)", R"("dp4a_matmul":false)");
    const struct {
        std::string config;
        bool built;
        bool dp4a, mma, quantizer;
        std::string diagnostics;
    } cases[] = {
        {"gpu=cc:8.9", true, true, true, true, all_loaded},
        {"gpu=cc:8.9;refuse=prefill_attn+fused_np", true, true, true, true, all_loaded},
        // The quantizer is not even attempted without the dp4a product, and the tensor-core
        // product cannot run without it: the products take the 32-bit kernels, and say so.
        {"gpu=cc:8.9;refuse=q4k_dp4a", true, false, true, false, f32_path},
        {"gpu=cc:8.9;refuse=q8_quant", true, false, true, false, f32_path},
        {"gpu=cc:8.9;refuse=q4k_mma", true, true, false, true,
         with(with(all_loaded, "MMA tensor core (prefill) + dp4a (decode)", "dp4a (INT8)"), R"("mma_tensor_core":true)",
              R"("mma_tensor_core":false)")},
        {"gpu=cc:8.9;refuse=q4k_mma+q4k_dp4a", true, false, false, false,
         R"j({"backend":"quantized-cuda","dispatch_path":"f32 (scalar)","dp4a_matmul":false,"fused_bias_rope":true,)j"
         R"j("fused_residual_norm":true,"mma_tensor_core":false,"q4k_matmul_f32":true,"q6k_matmul_f32":true})j"},
        {"gpu=cc:8.9;refuse=fused", true, true, true, true,
         with(all_loaded, R"("fused_bias_rope":true)", R"("fused_bias_rope":false)")},
        {"gpu=cc:8.9;refuse=fused_rn", true, true, true, true,
         with(all_loaded, R"("fused_residual_norm":true)", R"("fused_residual_norm":false)")},
        {"gpu=cc:8.9;refuse=q4k", false, false, false, false, ""},
        {"gpu=cc:8.9;refuse=q6k", false, false, false, false, ""},
        {"gpu=cc:8.9;refuse=elem", false, false, false, false, ""},
        {"gpu=cc:8.9;refuse=attn", false, false, false, false, ""},
        {"gpu=cc:8.6", false, false, false, false, ""},
        {"gpu=cc:8.0", false, false, false, false, ""},
        {"driver=11080;gpu=cc:8.9", false, false, false, false, ""},
        {"gpu=cc:8.9,fail:retain", false, false, false, false, ""},
        // Without its grid limit the device cannot be given a prompt.
        {"gpu=cc:8.9,fail:attr", false, false, false, false, ""},
        {"gpu=cc:8.9,grid_y:0", false, false, false, false, ""},
        {"", false, false, false, false, ""},  // no device
    };
    for (const auto& c : cases) {
        const auto backend = backend_on(c.config);
        ASSERT_EQ(backend != nullptr, c.built) << c.config;
        if (!backend) continue;
        EXPECT_EQ(backend->dp4a_available(), c.dp4a) << c.config;
        EXPECT_EQ(backend->mma_available(), c.mma) << c.config;
        // The tensor-core route needs both its module and the quantizer, e.g. refuse=q8_quant
        // leaves mma_available true but mma_route false.
        EXPECT_EQ(backend->mma_route(), c.mma && c.quantizer) << c.config;
        EXPECT_EQ(backend->has_function("q8_quant", "quantize_q8_1"), c.quantizer) << c.config;
        EXPECT_EQ(quantized_kernel_diagnostics(*backend), c.diagnostics) << c.config;
        // No product has run yet, so no activation scratch is held right after construction.
        EXPECT_EQ(backend->q8_scratch_bytes(), 0u);
    }
    // The CPU backend's diagnostics are fixed and need no device.
    EXPECT_EQ(f32_kernel_diagnostics(),
              R"({"backend":"f32-cpu","dispatch_path":"cpu","dp4a_matmul":false,"mma_tensor_core":false})");
}

// A backend on the fake with every launch logged, and the log read back.
struct LoggedBackend {
    // Declared first, so it is constructed before the log path below is derived from it and
    // destroyed after the backend.
    test::TempFolder folder;  // outlives the backend, which writes to the log inside
    // Default member initializers run in declaration order, so the folder exists when this path is
    // formed.
    std::string log = (folder.path() / "launches.jsonl").string();
    std::unique_ptr<QuantizedCudaBackend> backend;

    explicit LoggedBackend(const std::string& extra = "", const std::string& device = "cc:8.9") {
        // The fake's config joins settings with ';': the device, the log path and any extra
        // setting such as a refusal list.
        backend = backend_on("gpu=" + device + ";log=" + log + (extra.empty() ? "" : ";" + extra));
        EXPECT_NE(backend, nullptr);
    }
    std::vector<nlohmann::json> launches() const {
        std::ifstream in(log);
        std::vector<nlohmann::json> out;
        // One JSON object per line; a log not yet written gives an empty list.
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::vector<std::string> kernels() const {
        std::vector<std::string> names;
        for (const auto& launch : launches()) names.push_back(launch["kernel"]);
        return names;
    }
    // Deleting the file lets launches() afterwards return only the launches made since.
    void clear() const { std::remove(log.c_str()); }
};

// Every byte is random, then each block's scale halves are overwritten; blocks are 210 bytes for
// Q6K and 144 for Q4K.
std::vector<std::uint8_t> random_blocks(GgmlType type, std::uint64_t n, std::uint64_t blocks_per_row,
                                        std::mt19937& random) {
    const std::size_t block = type == GgmlType::Q6K ? 210 : 144;
    std::vector<std::uint8_t> bytes(n * blocks_per_row * block);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // Scales that keep the values ordinary: d (and dmin) 1/64 and 1/128 as halves.
    for (std::size_t at = 0; at < bytes.size(); at += block) {
        // Q6K keeps its scale at byte 208 of the block; Q4K has d at byte 0 and dmin at byte 2.
        const std::size_t d = type == GgmlType::Q6K ? 208 : 0;
        // Little-endian half 0x2400, low byte first.
        bytes[at + d] = 0x00, bytes[at + d + 1] = 0x24;
        if (type != GgmlType::Q6K) bytes[at + 2] = 0x00, bytes[at + 3] = 0x20;
    }
    return bytes;
}

QuantizedGpuTensor weight_on(QuantizedCudaBackend& backend, GgmlType type, std::uint64_t n, std::uint64_t k,
                             const std::vector<std::uint8_t>& bytes) {
    auto data = backend.device().upload(std::as_bytes(std::span(bytes)));
    EXPECT_TRUE(data);
    // The weight's element count is n * k and its blocks per row k / 256, so k is meant to be a
    // multiple of 256.
    return {{n, k}, std::move(data).value(), n * k, k / 256, type};
}

QuantizedGpuTensor random_weight(QuantizedCudaBackend& backend, GgmlType type, std::uint64_t n, std::uint64_t k,
                                 std::mt19937& random) {
    return weight_on(backend, type, n, k, random_blocks(type, n, k / 256, random));
}

DeviceBuffer upload(QuantizedCudaBackend& backend, const std::vector<float>& values) {
    auto buffer = backend.upload(values);
    EXPECT_TRUE(buffer) << buffer.error().display();
    return std::move(buffer).value();
}

std::vector<float> download(QuantizedCudaBackend& backend, const DeviceBuffer& buffer) {
    auto values = backend.download(buffer);
    EXPECT_TRUE(values) << values.error().display();
    return std::move(values).value();
}

// Grid and block sizes are logged as three-element arrays, x then y then z.
nlohmann::json dims(unsigned x, unsigned y, unsigned z) { return nlohmann::json::array({x, y, z}); }

// Q4K with one row takes the dp4a product and with more the tensor-core product, after quantizing
// the activations; without the dp4a module the 32-bit kernel runs even when the tensor-core module
// loaded; Q6K always takes its 32-bit kernel; other types fail without launching.
TEST(QuantizedCudaBackend, ProductChoice) {
    const struct {
        std::uint64_t m;
        GgmlType type;
        bool dp4a, mma;
        std::vector<std::string> kernels;
        std::string error;
    } cases[] = {
        {1, GgmlType::Q4K, true, true, {"quantize_q8_1", "q4k_matmul_dp4a"}, ""},
        {2, GgmlType::Q4K, true, true, {"quantize_q8_1", "q4k_matmul_mma"}, ""},
        {3, GgmlType::Q4K, true, false, {"quantize_q8_1", "q4k_matmul_dp4a"}, ""},
        // Without the dp4a product its quantizer is never loaded, and the MMA product needs it:
        // the 32-bit kernel takes the rows.
        {3, GgmlType::Q4K, false, true, {"q4k_matmul_f32"}, ""},
        {1, GgmlType::Q4K, false, true, {"q4k_matmul_f32"}, ""},
        {3, GgmlType::Q4K, false, false, {"q4k_matmul_f32"}, ""},
        {2, GgmlType::Q6K, true, true, {"q6k_matmul_f32"}, ""},
        {1, GgmlType::Q6K, false, false, {"q6k_matmul_f32"}, ""},
        {2, GgmlType::Q5K, true, true, {}, "Unsupported quant type for GPU: Q5K"},
        {1, GgmlType::Q8_0, false, false, {}, "Unsupported quant type for GPU: Q8_0"},
    };
    std::mt19937 random(1);
    for (const auto& c : cases) {
        std::string refused;
        // Builds the refusal list, e.g. neither product gives "q4k_dp4a+q4k_mma".
        if (!c.dp4a) refused += "q4k_dp4a";
        if (!c.mma) refused += std::string(refused.empty() ? "" : "+") + "q4k_mma";
        const LoggedBackend logged(refused.empty() ? "" : "refuse=" + refused);
        QuantizedCudaBackend& backend = *logged.backend;
        const std::uint64_t n = 5, k = 256;
        // Unsupported types are stored as Q4K bytes and only relabelled, so the type alone decides
        // the error.
        const GgmlType stored = c.type == GgmlType::Q6K ? GgmlType::Q6K : GgmlType::Q4K;
        QuantizedGpuTensor weight = random_weight(backend, stored, n, k, random);
        weight.ggml_type = c.type;
        const DeviceBuffer x = upload(backend, test::random_floats(c.m * k, random));
        auto y = backend.matmul(x, weight, c.m, k);
        const std::string what = "m " + std::to_string(c.m) + " " + ggml_type_name(c.type);
        if (c.error.empty()) {
            ASSERT_TRUE(y) << what << ": " << y.error().display();
            // The result holds m * n floats, e.g. m 2 and n 5 give 40 bytes.
            EXPECT_EQ(y->bytes(), c.m * n * 4) << what;
        } else {
            ASSERT_FALSE(y) << what;
            EXPECT_EQ(y.error().display(), c.error) << what;
        }
        EXPECT_EQ(logged.kernels(), c.kernels) << what;
        // The dp4a grid is one block per four rows of the weight and one y per activation row: 5
        // rows give x 2, and y is m.
        if (c.kernels.size() == 2 && c.kernels[1] == "q4k_matmul_dp4a") {
            EXPECT_EQ(logged.launches()[1]["grid"], dims(2, static_cast<unsigned>(c.m), 1)) << what;
        }
    }
}

// The tensor-core product loaded, but not the quantizer it needs (refused itself, or never
// attempted without the dp4a product): products of several rows take the 32-bit kernel and give
// its results, where they used to fail for the life of the model.
TEST(QuantizedCudaBackend, WithoutItsQuantizerTheTensorCoreProductGivesWayToThe32BitKernel) {
    std::mt19937 random(9);
    const std::uint64_t m = 7, n = 9, k = 512;
    const auto bytes = random_blocks(GgmlType::Q4K, n, k / 256, random);
    const auto x = test::random_floats(m * k, random);
    // Each refusal gets a fresh backend with the same weight bytes and activations, so the results
    // can be compared bit for bit.
    const auto product = [&](const std::string& refuse, std::vector<std::string>* kernels) {
        const LoggedBackend logged("refuse=" + refuse);
        const QuantizedGpuTensor w = weight_on(*logged.backend, GgmlType::Q4K, n, k, bytes);
        auto y = logged.backend->matmul(upload(*logged.backend, x), w, m, k);
        EXPECT_TRUE(y) << refuse << ": " << y.error().display();
        *kernels = logged.kernels();
        return y ? download(*logged.backend, *y) : std::vector<float>{};
    };
    std::vector<std::string> kernels;
    // The reference refuses both 8-bit products, so it comes from the 32-bit kernel alone.
    const auto want = product("q4k_mma+q4k_dp4a", &kernels);
    // Seven rows would otherwise take the tensor-core product; refusing the quantizer, or the dp4a
    // module that brings it, must give the same bits through the 32-bit kernel only.
    for (const std::string refuse : {"q8_quant", "q4k_dp4a"}) {
        expect_same_bits(product(refuse, &kernels), want, refuse);
        EXPECT_EQ(kernels, std::vector<std::string>{"q4k_matmul_f32"}) << refuse;
    }
}

// Kernels whose grid y counts rows (the three products and the prompt attention) launch once per
// run of at most the device's grid y limit, each run's row pointers and first position moved to
// its first row; the results are those of one launch over all rows, bit for bit.
TEST(QuantizedCudaBackend, RowsBeyondTheGridYLimitLaunchInRuns) {
    std::mt19937 random(10);
    const std::uint64_t n = 9, k = 512;
    const auto q4k = random_blocks(GgmlType::Q4K, n, k / 256, random);
    const auto q6k = random_blocks(GgmlType::Q6K, n, k / 256, random);
    // Enough activations for the largest case, 200 rows; smaller cases take the front m rows.
    const auto x = test::random_floats(200 * k, random);
    const AttentionShape shape{4, 2, 64};
    // The cache covers the two earlier positions plus the seven new rows: kv_len 9.
    const std::uint64_t rows = 7, start = 2, kv_len = start + rows;
    const auto q = test::random_floats(rows * 4 * 64, random);
    const auto cache = test::random_floats(kv_len * 2 * 64, random);
    using Operation = std::function<std::vector<float>(QuantizedCudaBackend&)>;
    const auto product = [&](GgmlType type, std::uint64_t m) -> Operation {
        // type and m are copied because they are parameters of the outer lambda, which end when it
        // returns; the data vectors are the test's locals and are used by reference.
        return [&, type, m](QuantizedCudaBackend& backend) {
            const QuantizedGpuTensor w = weight_on(backend, type, n, k, type == GgmlType::Q6K ? q6k : q4k);
            const DeviceBuffer input = upload(backend, std::vector<float>(x.begin(), x.begin() + m * k));
            auto y = backend.matmul(input, w, m, k);
            EXPECT_TRUE(y) << y.error().display();
            return y ? download(backend, *y) : std::vector<float>{};
        };
    };
    const Operation prefill = [&](QuantizedCudaBackend& backend) {
        // The same values serve as both keys and values.
        const DeviceBuffer dq = upload(backend, q), dk = upload(backend, cache), dv = upload(backend, cache);
        DeviceBuffer out = upload(backend, std::vector<float>(q.size()));
        EXPECT_TRUE(backend.prefill_attention(dq, dk, dv, out, shape, rows, kv_len, start));
        return download(backend, out);
    };
    // Names the table's last field so the attention case reads as such.
    const bool attention = true;
    const struct {
        std::string what, refuse, kernel;
        std::uint64_t grid_y;
        Operation run;
        std::uint64_t rows;
        std::vector<unsigned> runs;  // the grid y of each launch of `kernel`
        bool attention = false;
    } cases[] = {
        {"32-bit product", "q4k_mma+q4k_dp4a", "q6k_matmul_f32", 3, product(GgmlType::Q6K, 7), 7, {3, 3, 1}},
        {"dp4a product", "q4k_mma", "q4k_matmul_dp4a", 3, product(GgmlType::Q4K, 7), 7, {3, 3, 1}},
        {"dp4a product, a limit of 1", "q4k_mma", "q4k_matmul_dp4a", 1, product(GgmlType::Q4K, 3), 3, {1, 1, 1}},
        // 64 rows a block: runs of 3 x 64 rows, then the rest.
        {"tensor-core product", "", "q4k_matmul_mma", 3, product(GgmlType::Q4K, 200), 200, {3, 1}},
        {"prompt attention", "", "prefill_attention_f32", 3, prefill, rows, {3, 3, 1}, attention},
    };
    for (const auto& c : cases) {
        const std::string refuse = c.refuse.empty() ? "" : "refuse=" + c.refuse;
        const LoggedBackend whole(refuse);
        const auto want = c.run(*whole.backend);
        const auto names = whole.kernels();
        // Under the default limit each case needs a single launch of its kernel.
        EXPECT_EQ(std::count(names.begin(), names.end(), c.kernel), 1) << c.what << ": one launch under the default limit";
        // The same work on a backend whose grid y limit is the case's, which must give the same
        // bits split into runs.
        const LoggedBackend in_runs(refuse, "cc:8.9,grid_y:" + std::to_string(c.grid_y));
        ASSERT_EQ(in_runs.backend->max_grid_y(), c.grid_y) << c.what;
        expect_same_bits(c.run(*in_runs.backend), want, c.what);

        // Parameters: the output and the row count (products: y and M; attention: out and
        // seq_len, and start_pos moving with the run).
        const std::size_t out = c.attention ? 3 : 2, count = c.attention ? 7 : 3;
        // A product's output row is n floats, 36 bytes; an attention row is 4 * 64 floats, 1024
        // bytes.
        const std::uint64_t out_row_bytes = (c.attention ? 4 * 64 : n) * sizeof(float);
        std::vector<unsigned> grid_y;
        std::uint64_t first_row = 0, first_out = 0;
        for (const auto& launch : in_runs.launches()) {
            // Every launch, including the quantizer's, must stay within the limit.
            EXPECT_LE(launch["grid"][1].get<std::uint64_t>(), c.grid_y) << c.what << ": " << launch;
            if (launch["kernel"] != c.kernel) continue;
            const auto& params = launch["params"];
            // The first run's output address is the base the later runs are measured from.
            if (grid_y.empty()) first_out = params[out].get<std::uint64_t>();
            grid_y.push_back(launch["grid"][1].get<unsigned>());
            // Each run writes past the rows before it, e.g. the dp4a product's second run starts 3
            // rows in, 3 * 36 = 108 bytes past the first.
            EXPECT_EQ(params[out].get<std::uint64_t>() - first_out, first_row * out_row_bytes) << c.what;
            if (c.attention) {
                // Positions move with the rows, e.g. the second run of attention starts at 2 + 3 =
                // 5.
                EXPECT_EQ(params[9].get<std::uint64_t>(), start + first_row) << c.what;
            }
            // Counts add up the rows each run covers; for the tensor-core product the first run
            // counts 3 * 64 = 192 rows and the second 8.
            first_row += params[count].get<std::uint64_t>();
        }
        EXPECT_EQ(grid_y, c.runs) << c.what;
        EXPECT_EQ(first_row, c.rows) << c.what << ": the runs cover every row once";
    }
}

TEST(QuantizedCudaBackend, LaunchTable) {
    const LoggedBackend logged;
    QuantizedCudaBackend& backend = *logged.backend;
    std::mt19937 random(2);
    auto floats = [&](std::uint64_t n) { return upload(backend, test::random_floats(n, random)); };
    auto last = [&] { return logged.launches().back(); };
    auto address = [](const DeviceBuffer& b) { return nlohmann::json(b.address()); };

    {  // RMS norm: T = min(dim, 256) threads with 4 T shared bytes; x, weight, out, rows, dim, eps.
        const DeviceBuffer x = floats(2 * 4096), w = floats(4096);
        auto out = backend.rmsnorm(x, w, 2, 4096, 1e-5f);
        ASSERT_TRUE(out);
        const auto launch = last();
        EXPECT_EQ(launch["kernel"], "rmsnorm_f32");
        EXPECT_EQ(launch["grid"], dims(2, 1, 1));
        EXPECT_EQ(launch["block"], dims(256, 1, 1));
        EXPECT_EQ(launch["shared"], 1024);
        // The eps argument 1e-5f is logged as the float's value widened to double.
        EXPECT_EQ(launch["params"], nlohmann::json::array({address(x), address(w), address(*out), 2, 4096, 9.99999975e-06}));
        const DeviceBuffer small = floats(64), small_w = floats(64);
        ASSERT_TRUE(backend.rmsnorm(small, small_w, 1, 64, 1e-5f));
        EXPECT_EQ(last()["block"], dims(64, 1, 1));
        EXPECT_EQ(last()["shared"], 256);
    }
    {  // 32-bit products: the row is staged while 4 k <= 49152; one warp per row, four per block.
        const struct {
            std::uint64_t k;
            unsigned shared;
        } staging[] = {{12288, 49152}, {12544, 0}};
        for (const auto& s : staging) {
            const QuantizedGpuTensor w = random_weight(backend, GgmlType::Q6K, 5, s.k, random);
            const DeviceBuffer x = floats(s.k);
            auto y = backend.matmul(x, w, 1, s.k);
            ASSERT_TRUE(y);
            const auto launch = last();
            // Five weight rows at four per block give two blocks.
            EXPECT_EQ(launch["grid"], dims(2, 1, 1));
            EXPECT_EQ(launch["block"], dims(128, 1, 1));
            EXPECT_EQ(launch["shared"], s.shared);
            EXPECT_EQ(launch["params"],
                      nlohmann::json::array({address(w.data), address(x), address(*y), 1, 5, s.k, s.k / 256}));
        }
    }
    {  // Tensor-core product: 64 x 64 outputs per block of 256 threads.
        // 65 rows and 100 outputs force two blocks along each axis of 64 x 64 tiles.
        const QuantizedGpuTensor w = random_weight(backend, GgmlType::Q4K, 100, 256, random);
        const DeviceBuffer x = floats(65 * 256);
        // Drops the earlier launches, so the log holds only this product's two.
        logged.clear();
        auto y = backend.matmul(x, w, 65, 256);
        ASSERT_TRUE(y);
        const auto launches = logged.launches();
        ASSERT_EQ(launches.size(), 2u);
        EXPECT_EQ(launches[0]["kernel"], "quantize_q8_1");
        EXPECT_EQ(launches[0]["grid"], dims(65, 1, 1));
        EXPECT_EQ(launches[0]["block"], dims(256, 1, 1));
        // The quantized blocks' address is chosen by the backend; it is read from the log and must
        // reappear as the product's input.
        const auto blocks = launches[0]["params"][1];
        // 256 columns make 256 / 32 = 8 blocks of 32 values per row, one grid block per row.
        EXPECT_EQ(launches[0]["params"], nlohmann::json::array({address(x), blocks, 65, 256, 8}));
        EXPECT_EQ(launches[1]["kernel"], "q4k_matmul_mma");
        EXPECT_EQ(launches[1]["grid"], dims(2, 2, 1));
        EXPECT_EQ(launches[1]["block"], dims(256, 1, 1));
        EXPECT_EQ(launches[1]["shared"], 11264);
        // The last parameter is 256 / 256 = 1 weight block per row.
        EXPECT_EQ(launches[1]["params"], nlohmann::json::array({address(w.data), blocks, address(*y), 65, 100, 256, 1}));
        // The scratch holds 65 rows x 8 blocks at 40 bytes each: 20800 bytes.
        EXPECT_EQ(backend.q8_scratch_bytes(), 65u * 8 * 40);
    }
    {  // Rotations, bias add and addition: 1024 threads, one per pair or element.
        DeviceBuffer x = floats(3 * 4 * 64);
        // Tables for 10 positions of 32 pairs: 3 rows starting at 7 reach position 9.
        const DeviceBuffer bias = floats(4 * 64), cos = floats(10 * 32), sin = floats(10 * 32);
        ASSERT_TRUE(backend.rope(x, cos, sin, 3, 4, 64, 7));
        EXPECT_EQ(last()["kernel"], "rope_f32");
        // 3 rows x 4 heads x 32 pairs is 384 pairs, one block of 1024.
        EXPECT_EQ(last()["grid"], dims(1, 1, 1));
        EXPECT_EQ(last()["block"], dims(1024, 1, 1));
        EXPECT_EQ(last()["params"], nlohmann::json::array({address(x), address(cos), address(sin), 3, 4, 64, 7}));
        DeviceBuffer long_x = floats(9 * 4 * 64);
        ASSERT_TRUE(backend.fused_bias_rope(long_x, bias, cos, sin, 9, 4, 64, 1));
        EXPECT_EQ(last()["kernel"], "fused_bias_rope_f32");
        EXPECT_EQ(last()["grid"], dims(2, 1, 1));  // 1152 pairs
        EXPECT_EQ(last()["params"],
                  nlohmann::json::array({address(long_x), address(bias), address(cos), address(sin), 9, 4, 64, 1}));
        ASSERT_TRUE(backend.bias_add(long_x, bias, 9, 256));
        EXPECT_EQ(last()["kernel"], "bias_add_f32");
        // 9 x 256 = 2304 elements need three blocks of 1024.
        EXPECT_EQ(last()["grid"], dims(3, 1, 1));
        EXPECT_EQ(last()["params"], nlohmann::json::array({address(long_x), address(bias), 9, 256}));
        auto sum = backend.vadd(long_x, bias, 256);
        ASSERT_TRUE(sum);
        EXPECT_EQ(last()["kernel"], "vadd_f32");
        EXPECT_EQ(last()["grid"], dims(1, 1, 1));
        EXPECT_EQ(last()["params"], nlohmann::json::array({address(long_x), address(bias), address(*sum), 256}));
    }
}

TEST(QuantizedCudaBackend, RefusedLaunchesAndMissingKernels) {
    // Refusing q4k_dp4a also leaves the quantizer unloaded, and refusing fused removes the fused
    // rotation.
    const LoggedBackend logged("refuse=q4k_dp4a+fused");
    QuantizedCudaBackend& backend = *logged.backend;
    std::mt19937 random(3);
    DeviceBuffer x = upload(backend, test::random_floats(2 * 256, random));
    const DeviceBuffer table = upload(backend, test::random_floats(64, random));
    const QuantizedGpuTensor w = random_weight(backend, GgmlType::Q4K, 4, 256, random);

    // A rotation of no positions has a grid of 0, which the driver refuses.
    auto rotated = backend.rope(x, table, table, 0, 4, 64, 0);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().kind(), GpuBackendError::Kind::Driver);
    EXPECT_EQ(rotated.error().display(), "CUDA driver error: CUDA_ERROR_INVALID_VALUE: invalid argument");

    // A missing optional kernel fails as a compute error before any launch.
    auto fused = backend.fused_bias_rope(x, table, table, table, 1, 4, 64, 0);
    ASSERT_FALSE(fused);
    EXPECT_EQ(fused.error().display(), "Compute error: fused_bias_rope kernel not loaded");
    // The tensor-core product loaded but its quantizer did not. Called directly, as the self-test
    // does, it fails, and the scratch buffer is dropped.
    auto product = backend.matmul_q4k_mma(x, w, 2, 256);
    ASSERT_FALSE(product);
    EXPECT_EQ(product.error().display(), "Compute error: quantize_q8_1 kernel not loaded");
    EXPECT_EQ(backend.q8_scratch_bytes(), 0u);
    // None of the three calls reached a launch: the driver refused the first, and the other two
    // stopped before launching.
    EXPECT_TRUE(logged.kernels().empty());
}

// Each count reaches 2^31 or more, beyond the 32-bit range of the kernels' counts, and must fail
// before anything launches, even though the buffers hold only 256 floats.
TEST(QuantizedCudaBackend, CountsAboveTheKernelsRangeLaunchNothing) {
    const LoggedBackend logged;
    QuantizedCudaBackend& backend = *logged.backend;
    DeviceBuffer x = upload(backend, std::vector<float>(256, 1.0f));
    const QuantizedGpuTensor w = weight_on(backend, GgmlType::Q4K, 1, 256, std::vector<std::uint8_t>(144, 0));
    QuantizedGpuTensor tall = weight_on(backend, GgmlType::Q6K, 1, 256, std::vector<std::uint8_t>(210, 0));
    // Only the row count is raised, so the product check must read it from the weight's shape.
    tall.shape[0] = std::uint64_t{1} << 31;
    const std::uint64_t big = std::uint64_t{1} << 31;
    const struct {
        std::string what;
        std::function<std::string()> run;
        std::string error;
    } cases[] = {
        {"vadd", [&] { return backend.vadd(x, x, big).error().display(); }, "vadd_f32: 2147483648"},
        {"rmsnorm", [&] { return backend.rmsnorm(x, x, big, 1, 1e-5f).error().display(); }, "rmsnorm_f32: 2147483648"},
        {"mma", [&] { return backend.matmul(x, w, big, 256).error().display(); }, "q4k_matmul_mma: 2147483648"},
        {"dp4a", [&] { return backend.matmul(x, w, 1, big + 256).error().display(); }, "q4k_matmul_dp4a: 2147483904"},
        {"rows", [&] { return backend.matmul(x, tall, 1, 256).error().display(); }, "q6k_matmul_f32: 2147483648"},
        {"rope pairs", [&] { return backend.rope(x, x, x, 1 << 16, 1 << 15, 2, 0).error().display(); },
         "rope_f32: 2147483648"},
        {"rope start", [&] { return backend.rope(x, x, x, 1, 1, 2, big).error().display(); }, "rope_f32: 2147483648"},
        {"bias rows x cols", [&] { return backend.bias_add(x, x, 1 << 20, 1 << 20).error().display(); },
         "bias_add_f32: 1099511627776"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), "Compute error: count out of range for " + c.error) << c.what;
    EXPECT_TRUE(logged.kernels().empty());
}

TEST(QuantizedCudaBackend, BufferPoolScratchAndCopies) {
    auto backend = backend_on("gpu=cc:8.9");
    ASSERT_NE(backend, nullptr);
    // Two takes of 300 floats must get distinct buffers, and the first reads back as zeros.
    auto first = DeviceBufferPool::take(*backend, 300);
    auto second = DeviceBufferPool::take(*backend, 300);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->address(), second->address()) << "a second take allocates again";
    EXPECT_EQ(download(*backend, *first), std::vector<float>(300, 0.0f));

    // The scratch buffer grows to the largest need and is kept for smaller ones.
    std::mt19937 random(4);
    const QuantizedGpuTensor w = random_weight(*backend, GgmlType::Q4K, 8, 512, random);
    // 512 columns make 16 blocks of 40 bytes a row: 3 rows need 1920 bytes, 2 rows keep the 1920,
    // and 5 rows grow it to 3200.
    for (const auto& [m, held] : {std::pair{3u, 3u * 16 * 40}, std::pair{2u, 3u * 16 * 40}, std::pair{5u, 5u * 16 * 40}}) {
        const DeviceBuffer x = upload(*backend, test::random_floats(m * 512, random));
        ASSERT_TRUE(backend->matmul_q4k_mma(x, w, m, 512));
        EXPECT_EQ(backend->q8_scratch_bytes(), held) << "m " << m;
    }

    DeviceBuffer destination = upload(*backend, {1, 2, 3, 4, 5});
    const DeviceBuffer source = upload(*backend, {8, 9});
    // Writes the two source values at offsets 3 and 4 of the five-element destination.
    ASSERT_TRUE(backend->copy_into(destination, source, 3, 2));
    EXPECT_EQ(download(*backend, destination), (std::vector<float>{1, 2, 3, 8, 9}));
    // Offset 4 plus 2 values passes the end; a count of 3 exceeds the two-value source; the
    // largest offset must be refused rather than wrapping offset plus count around to 1.
    EXPECT_THROW((void)backend->copy_into(destination, source, 4, 2), std::logic_error);
    EXPECT_THROW((void)backend->copy_into(destination, source, 0, 3), std::logic_error);
    EXPECT_THROW((void)backend->copy_into(destination, source, ~std::uint64_t{0}, 2), std::logic_error);
}

TEST(QuantizedCudaBackend, ProductsEqualTheKernelsRunDirectly) {
    // Rows and tokens that are not multiples of the tiles, and a NaN activation.
    const struct {
        std::uint64_t m, n, k;
        GgmlType type;
        std::string refuse;
    } cases[] = {
        {3, 5, 512, GgmlType::Q4K, ""},              // MMA
        {1, 70, 768, GgmlType::Q4K, ""},             // dp4a
        {2, 9, 512, GgmlType::Q4K, "q4k_mma+q4k_dp4a"},  // 32-bit
        {2, 7, 768, GgmlType::Q6K, ""},
    };
    std::mt19937 random(5);
    for (const auto& c : cases) {
        auto backend = backend_on("gpu=cc:8.9" + (c.refuse.empty() ? "" : ";refuse=" + c.refuse));
        ASSERT_NE(backend, nullptr);
        const std::uint64_t per_row = c.k / 256;
        const auto bytes = random_blocks(c.type, c.n, per_row, random);
        auto x = test::random_floats(c.m * c.k, random);
        // The NaN falls in the first row, so it reaches every output of that row through each
        // path.
        x[c.k / 3] = std::nanf("");
        const QuantizedGpuTensor w = weight_on(*backend, c.type, c.n, c.k, bytes);
        auto y = backend->matmul(upload(*backend, x), w, c.m, c.k);
        ASSERT_TRUE(y) << y.error().display();

        const int M = static_cast<int>(c.m), N = static_cast<int>(c.n), K = static_cast<int>(c.k);
        // Activations are quantized in blocks of 32 values, rounding up; weights hold K / 256
        // blocks per row.
        const int nb = (K + 31) / 32, bpr = static_cast<int>(per_row);
        std::vector<float> want(c.m * c.n, 0.0f);
        const unsigned row_blocks = static_cast<unsigned>((c.n + 3) / 4);
        // The reference follows the backend's choice: the 32-bit kernel for Q6K or when the dp4a
        // product is refused.
        if (c.type == GgmlType::Q6K || c.refuse.find("q4k_dp4a") != std::string::npos) {
            auto kernel = c.type == GgmlType::Q6K ? q6k_matmul_f32 : q4k_matmul_f32;
            const LaunchConfig config{{row_blocks, static_cast<unsigned>(M), 1}, {128, 1, 1},
                                      static_cast<std::size_t>(4 * K)};
            test::expect_launch(test::launch(kernel, config, bytes.data(), x.data(), want.data(), M, N, K, bpr));
        } else {
            std::vector<Q8ActivationBlock> blocks(c.m * static_cast<std::size_t>(nb));
            test::expect_launch(test::launch(quantize_q8_1, LaunchConfig{{static_cast<unsigned>(M), 1, 1},
                                                                                  {256, 1, 1}, 0},
                                                       x.data(), blocks.data(), M, K, nb));
            // Several rows take the tensor-core product, one tile of 64 x 64 per block, e.g. 3
            // rows and 5 outputs fit in one block; a single row takes dp4a, e.g. 70 outputs need
            // 18 blocks of four.
            if (c.m >= 2) {
                const LaunchConfig config{{static_cast<unsigned>((N + 63) / 64), static_cast<unsigned>((M + 63) / 64), 1},
                                          {256, 1, 1}, 11264};
                test::expect_launch(test::launch(q4k_matmul_mma, config, bytes.data(), blocks.data(),
                                                           want.data(), M, N, K, bpr));
            } else {
                const LaunchConfig config{{row_blocks, 1, 1}, {128, 1, 1}, 0};
                test::expect_launch(test::launch(q4k_matmul_dp4a, config, bytes.data(), blocks.data(),
                                                           want.data(), M, N, K, bpr));
            }
        }
        expect_same_bits(download(*backend, *y), want, "m " + std::to_string(c.m) + " n " + std::to_string(c.n));
    }
}

TEST(QuantizedCudaBackend, ElementOperationsEqualTheKernelsRunDirectly) {
    // The backend's fake runs with the order=shuffled:9 setting, and its results must still equal
    // the direct launches bit for bit.
    auto backend = backend_on("gpu=cc:8.9;order=shuffled:9");
    ASSERT_NE(backend, nullptr);
    std::mt19937 random(6);
    const int rows = 3, dim = 96, heads = 2, head_dim = 48, positions = 9, start = 4;
    const auto x = test::random_floats(rows * dim, random);
    const auto w = test::random_floats(dim, random);
    const auto cos = test::random_floats(positions * head_dim / 2, random);
    const auto sin = test::random_floats(positions * head_dim / 2, random);
    const DeviceBuffer dx = upload(*backend, x), dw = upload(*backend, w), dcos = upload(*backend, cos),
                       dsin = upload(*backend, sin);

    auto normed = backend->rmsnorm(dx, dw, rows, dim, 1e-5f);
    ASSERT_TRUE(normed);
    std::vector<float> want(x.size());
    // 96 columns give 96 threads and 4 * 96 = 384 shared bytes.
    test::expect_launch(test::launch(rmsnorm_f32, LaunchConfig{{rows, 1, 1}, {96, 1, 1}, 384}, x.data(),
                                               w.data(), want.data(), rows, dim, 1e-5f));
    expect_same_bits(download(*backend, *normed), want, "rmsnorm");

    auto sum = backend->vadd(dx, *normed, x.size());
    ASSERT_TRUE(sum);
    std::vector<float> added(x.size());
    // The addition's reference uses the normed reference as its second input, as the backend used
    // its normed output.
    test::expect_launch(test::launch(vadd_f32, LaunchConfig{{1, 1, 1}, {1024, 1, 1}, 0}, x.data(),
                                               want.data(), added.data(), rows * dim));
    expect_same_bits(download(*backend, *sum), added, "vadd");

    // The three in-place operations run on one buffer in the same order on both sides, so each
    // step's errors carry into the next.
    DeviceBuffer in_place = upload(*backend, x);
    ASSERT_TRUE(backend->bias_add(in_place, dw, rows, dim));
    ASSERT_TRUE(backend->rope(in_place, dcos, dsin, rows, heads, head_dim, start));
    ASSERT_TRUE(backend->fused_bias_rope(in_place, dw, dcos, dsin, rows, heads, head_dim, start));
    std::vector<float> host = x;
    // Every element or pair here fits one block of 1024 threads.
    const LaunchConfig one_block{{1, 1, 1}, {1024, 1, 1}, 0};
    test::expect_launch(test::launch(bias_add_f32, one_block, host.data(), w.data(), rows, dim));
    test::expect_launch(test::launch(rope_f32, one_block, host.data(), cos.data(), sin.data(), rows, heads,
                                               head_dim, start));
    test::expect_launch(test::launch(fused_bias_rope_f32, one_block, host.data(), w.data(), cos.data(),
                                               sin.data(), rows, heads, head_dim, start));
    expect_same_bits(download(*backend, in_place), host, "bias_add, rope, fused_bias_rope");
}

TEST(QuantizedCudaBackend, ThreadsWithoutTheContextCurrentShareOneBackend) {
    // Generation threads start without a current context; every operation makes it current.
    auto backend = backend_on("gpu=cc:8.9");
    ASSERT_NE(backend, nullptr);
    std::mt19937 random(8);
    const QuantizedGpuTensor w = random_weight(*backend, GgmlType::Q4K, 8, 512, random);
    const auto x = test::random_floats(3 * 512, random);
    const DeviceBuffer dx = upload(*backend, x);
    // The reference comes from this thread before the others start.
    const auto want = download(*backend, *backend->matmul(dx, w, 3, 512));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // An ASSERT failing here ends only this lambda, not the test.
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                auto input = backend->upload(x);
                ASSERT_TRUE(input) << input.error().display();
                auto y = backend->matmul(*input, w, 3, 512);
                ASSERT_TRUE(y) << y.error().display();
                auto got = backend->download(*y);
                ASSERT_TRUE(got);
                expect_same_bits(*got, want, "concurrent product");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Every product had 3 rows of 512 columns, so the scratch stays at 3 x 16 x 40 bytes.
    EXPECT_EQ(backend->q8_scratch_bytes(), 3u * 16 * 40);
}

TEST(QuantizedCudaBackend, SelfTestProducts) {
    std::mt19937 random(7);
    const Tensor x{test::random_floats(2 * 256, random), {2, 256}};
    const auto q4k_bytes = random_blocks(GgmlType::Q4K, 6, 1, random);
    {
        auto backend = backend_on("gpu=cc:8.9");
        ASSERT_NE(backend, nullptr);
        const QuantizedGpuTensor w = weight_on(*backend, GgmlType::Q4K, 6, 256, q4k_bytes);
        // Both self-test products take host tensors and return host tensors with one row per
        // activation row and one column per weight row.
        auto dp4a = backend->run_dp4a_matmul(x, w);
        auto mma = backend->run_mma_matmul(x, w);
        ASSERT_TRUE(dp4a && mma);
        EXPECT_EQ(dp4a->shape, (Shape{2, 6}));
        EXPECT_EQ(mma->shape, (Shape{2, 6}));
        // The two 8-bit products differ only in the order of their additions.
        for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(dp4a->data[i], mma->data[i], 1e-3 * (1 + std::fabs(mma->data[i])));
    }
    {
        // Without the dp4a module the dp4a side runs on the 32-bit kernel; the MMA side lacks
        // its quantizer.
        const LoggedBackend logged("refuse=q4k_dp4a");
        const QuantizedGpuTensor w = weight_on(*logged.backend, GgmlType::Q4K, 6, 256, q4k_bytes);
        auto dp4a = logged.backend->run_dp4a_matmul(x, w);
        ASSERT_TRUE(dp4a);
        EXPECT_EQ(dp4a->shape, (Shape{2, 6}));
        // The dp4a side falls back to the 32-bit kernel, launching only it.
        EXPECT_EQ(logged.kernels(), std::vector<std::string>{"q4k_matmul_f32"});
        auto mma = logged.backend->run_mma_matmul(x, w);
        ASSERT_FALSE(mma);
        EXPECT_EQ(mma.error().display(), "Compute error: quantize_q8_1 kernel not loaded");
    }
    auto backend = backend_on("gpu=cc:8.9");
    ASSERT_NE(backend, nullptr);
    // The host route: a Q8_0 weight dequantized and multiplied on the host.
    std::vector<std::uint8_t> q8(2 * 8 * 34, 0);
    for (std::size_t block = 0; block < 16; ++block) {
        q8[block * 34 + 1] = 0x3c;  // d = 1
        // Each block's first quant equals its block index and the rest stay 0.
        q8[block * 34 + 2] = static_cast<std::uint8_t>(block);
    }
    const QuantizedGpuTensor host_weight = weight_on(*backend, GgmlType::Q8_0, 2, 256, q8);
    auto product = backend->run_dp4a_matmul(x, host_weight);
    ASSERT_TRUE(product) << product.error().display();
    EXPECT_EQ(product->shape, (Shape{2, 2}));
    // Output 3 is activation row 1 against weight row 1, whose blocks 8 to 15 put a single nonzero
    // quant at every 32nd column starting at 256.
    EXPECT_FLOAT_EQ(product->data[3], x.data[256] * 8 + x.data[288] * 9 + x.data[320] * 10 + x.data[352] * 11 +
                                          x.data[384] * 12 + x.data[416] * 13 + x.data[448] * 14 + x.data[480] * 15);
    auto refused = backend->run_mma_matmul(x, host_weight);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Unsupported quant type for GPU: Q8_0");
    // A one-element host tensor does not have the shape of a two-dimensional activation, and the
    // call throws.
    EXPECT_THROW((void)backend->run_mma_matmul(Tensor{{1.0f}, {1}}, host_weight), std::logic_error);
}

}  // namespace
}  // namespace kestrune::core
