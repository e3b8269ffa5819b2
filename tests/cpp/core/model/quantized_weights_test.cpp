// The quantized road's model on the fake driver: the weights as uploaded (bytes as stored, or
// with "llama" query and key rows reordered on whole block rows), the output and bias rules, the
// device rotary tables grown per call, and the per-call GPU KV caches with their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune_core/src/model/gpu_kv_caches.h"
#include "kestrune_core/src/model/quantized_road.h"
#include "kestrune_core/src/model/quantized_weights.h"
#include "kestrune_core/src/rope.h"
#include "tests/cpp/core/compute/quantized_cuda/backend_on_fake.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"
#include "tests/cpp/core/model/quantized_fixture.h"

namespace kestrune::core {
namespace {

using test::backend_on;
using test::FixtureShape;
using test::QuantizedFixture;
using test::quantized_fixture;

// Replaces the fake driver's fault script under a live backend, so the later driver calls made
// through that backend follow the new script.
void reconfigure(QuantizedCudaBackend& backend, const std::string& config) {
    test::reconfigure_fake(backend.device().driver(), config);
}

// Downloads the whole buffer into a vector sized by buffer.bytes(). A failed download is recorded
// as a test failure, but the vector is still returned.
std::vector<std::uint8_t> device_bytes(const DeviceBuffer& buffer) {
    std::vector<std::uint8_t> out(buffer.bytes());
    EXPECT_TRUE(buffer.device().download(buffer.address(), std::as_writable_bytes(std::span(out))).ok());
    return out;
}

// The memcpy reinterprets the downloaded bytes as floats without aliasing a byte vector as float.
// This lets device norms and biases compare value by value.
std::vector<float> device_floats(const DeviceBuffer& buffer) {
    const auto raw = device_bytes(buffer);
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

// Does the same conversion for the file's stored bytes of one named tensor, so device and file
// floats can be compared directly.
std::vector<float> stored_floats(QuantizedFixture& f, const std::string& name) {
    const auto raw = f.stored(name);
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

// Within each head of d rows: new row i = row 2i, new row i + d/2 = row 2i + 1.
template <class T>
std::vector<T> half_split_rows(const std::vector<T>& rows, std::size_t row_values, std::size_t d) {
    std::vector<T> out(rows.size());
    // row_values is the unit being moved: 144 bytes for one Q4_K block row, or 1 for a bias value.
    // This lets the same helper build the expected order for both matrices and biases.
    const std::size_t n_rows = rows.size() / row_values;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::size_t head = r / d, i = r % d;
        // With d = 4, output rows 0,1,2,3 take input rows 0,2,1,3. For r = 2, i = 2 is not below
        // 2, so from = 2*(2-2)+1 = 1.
        const std::size_t from = head * d + (i < d / 2 ? 2 * i : 2 * (i - d / 2) + 1);
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(from * row_values), row_values,
                    out.begin() + static_cast<std::ptrdiff_t>(r * row_values));
    }
    return out;
}

// Runs with and without biases. Every tensor that reaches the device must equal the file. Matrices
// are compared as raw quantized bytes, norms and biases as floats. matrix_bytes must be exactly
// the output's buffer size plus the seven matrices of each layer.
TEST(QuantizedWeights, MatricesAreTheFileBytesOnTheDevice) {
    for (const bool biases : {false, true}) {
        QuantizedFixture f = quantized_fixture({.biases = biases});
        auto backend = backend_on();
        ASSERT_TRUE(backend);
        auto w = upload_quantized_weights(f.config, f.file.tensors, f.mapping(), *backend);
        ASSERT_TRUE(w.ok()) << w.error();

        // The embedding is not compared as device bytes. It is compared with the f32 decoding that
        // tensor_f32 gives for the same description.
        EXPECT_EQ(w->token_embd.shape, (Shape{300, 256}));
        EXPECT_EQ(w->token_embd.data, GgufFile::tensor_f32("token_embd.weight", f.file.tensors, f.mapping())->data);
        EXPECT_EQ(device_floats(w->output_norm), stored_floats(f, "output_norm.weight"));
        // Shapes are given as rows then columns: 300 rows of 256 values. File dims list the row
        // length first, and the loop below checks that swap.
        EXPECT_EQ(w->output.shape, (std::vector<std::uint64_t>{300, 256}));
        EXPECT_EQ(w->output.ggml_type, GgmlType::Q6K);
        // One row of 256 values fills exactly one Q6_K block of 256 values.
        EXPECT_EQ(w->output.blocks_per_row, 1u);
        EXPECT_EQ(w->output.num_elements, 300u * 256);
        EXPECT_EQ(device_bytes(w->output.data), f.stored("output.weight"));
        ASSERT_EQ(w->layers.size(), 2u);
        // Norms and biases are left out of this total. Only the output buffer and each layer's
        // seven matrices count.
        std::uint64_t matrix_bytes = w->output.data.bytes();
        for (std::size_t l = 0; l < 2; ++l) {
            const auto& layer = w->layers[l];
            const std::string p = "blk." + std::to_string(l) + ".";
            const std::pair<const QuantizedGpuTensor*, const char*> matrices[] = {
                {&layer.wq, "attn_q.weight"},      {&layer.wk, "attn_k.weight"},     {&layer.wv, "attn_v.weight"},
                {&layer.wo, "attn_output.weight"}, {&layer.w_gate, "ffn_gate.weight"}, {&layer.w_up, "ffn_up.weight"},
                {&layer.w_down, "ffn_down.weight"}};
            for (const auto& [m, name] : matrices) {
                const TensorInfo& info = f.info(p + name);
                // info.dims[0] is the row length and dims[1] the row count, so the device shape
                // swaps them.
                EXPECT_EQ(m->shape, (std::vector<std::uint64_t>{info.dims[1], info.dims[0]})) << name;
                // Block count is the row length over 256 values per block. The fixture's 256-value
                // rows give 1.
                EXPECT_EQ(m->blocks_per_row, info.dims[0] / 256) << name;
                EXPECT_EQ(m->ggml_type, info.ggml_type) << name;
                EXPECT_EQ(device_bytes(m->data), f.stored(p + name)) << name;
                matrix_bytes += m->data.bytes();
            }
            EXPECT_EQ(device_floats(layer.attn_norm), stored_floats(f, p + "attn_norm.weight"));
            EXPECT_EQ(device_floats(layer.ffn_norm), stored_floats(f, p + "ffn_norm.weight"));
            // These are ASSERTs rather than EXPECTs, so the bias dereferences below never touch an
            // empty optional.
            ASSERT_EQ(layer.q_bias.has_value(), biases);
            ASSERT_EQ(layer.k_bias.has_value(), biases);
            ASSERT_EQ(layer.v_bias.has_value(), biases);
            if (biases) {
                EXPECT_EQ(device_floats(*layer.q_bias), stored_floats(f, p + "attn_q.bias"));
                EXPECT_EQ(device_floats(*layer.v_bias), stored_floats(f, p + "attn_v.bias"));
            }
        }
        EXPECT_EQ(w->matrix_bytes(), matrix_bytes);
    }
}

// For "llama", query and key weights and their biases are reordered within each head, so row pairs
// 2i and 2i+1 become rows i and i + d/2. The expected order is built on the host with
// half_split_rows over the stored bytes.
TEST(QuantizedWeights, LlamaQueryAndKeyRowsMoveAsWholeBlockRows) {
    QuantizedFixture f = quantized_fixture({.architecture = "llama", .biases = true});
    auto backend = backend_on();
    ASSERT_TRUE(backend);
    auto w = upload_quantized_weights(f.config, f.file.tensors, f.mapping(), *backend);
    ASSERT_TRUE(w.ok()) << w.error();
    // Moving whole 144-byte block rows moves each row intact. A row is never split between blocks,
    // so the quantized contents need no decoding.
    const std::size_t d = 64, row_bytes = 144;  // one Q4_K block per row of 256 values
    for (std::size_t l = 0; l < 2; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        const auto& layer = w->layers[l];
        EXPECT_EQ(device_bytes(layer.wq.data), half_split_rows(f.stored(p + "attn_q.weight"), row_bytes, d));
        EXPECT_EQ(device_bytes(layer.wk.data), half_split_rows(f.stored(p + "attn_k.weight"), row_bytes, d));
        // A bias has one value per row, so row_values is 1 and the same head permutation applies
        // value by value.
        EXPECT_EQ(device_floats(*layer.q_bias), half_split_rows(stored_floats(f, p + "attn_q.bias"), 1, d));
        EXPECT_EQ(device_floats(*layer.k_bias), half_split_rows(stored_floats(f, p + "attn_k.bias"), 1, d));
        // Values and everything else stay as stored.
        EXPECT_EQ(device_bytes(layer.wv.data), f.stored(p + "attn_v.weight"));
        EXPECT_EQ(device_floats(*layer.v_bias), stored_floats(f, p + "attn_v.bias"));
        EXPECT_EQ(device_bytes(layer.wo.data), f.stored(p + "attn_output.weight"));
    }
    // The reorder works on a copy: the file's bytes are unchanged.
    QuantizedFixture again = quantized_fixture({.architecture = "llama", .biases = true});
    EXPECT_EQ(f.bytes, again.bytes);
}

TEST(QuantizedWeights, OutputFallsBackToTheEmbeddingOnlyWithoutADescription) {
    auto backend = backend_on();
    ASSERT_TRUE(backend);
    // With no output description the output becomes the embedding's own Q4_K bytes, uploaded
    // unchanged.
    QuantizedFixture tied = quantized_fixture({.output = false});
    auto w = upload_quantized_weights(tied.config, tied.file.tensors, tied.mapping(), *backend);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->output.ggml_type, GgmlType::Q4K);
    EXPECT_EQ(device_bytes(w->output.data), tied.stored("token_embd.weight"));

    // Described but beyond the end of the file: the road fails rather than using the embedding.
    QuantizedFixture beyond = quantized_fixture({});
    // The offset leaves only 100 bytes, far fewer than 300 rows of Q6_K blocks. Loading must fail
    // instead of switching to the embedding.
    beyond.info("output.weight").offset = beyond.bytes.size() - 100;
    auto refused = upload_quantized_weights(beyond.config, beyond.file.tensors, beyond.mapping(), *backend);
    ASSERT_FALSE(refused.ok());
    // Only the message prefix is checked, because the offset and size numbers follow it.
    EXPECT_NE(refused.error().find("Tensor data out of bounds: offset "), std::string::npos) << refused.error();
}

TEST(QuantizedWeights, ABiasThatCannotBeLoadedOrUploadedFailsTheRoad) {
    auto backend = backend_on();
    ASSERT_TRUE(backend);
    QuantizedFixture broken = quantized_fixture({.biases = true});
    // An offset equal to the file size leaves zero bytes for the bias, so loading it must fail.
    broken.info("blk.1.attn_v.bias").offset = broken.bytes.size();
    auto w = upload_quantized_weights(broken.config, broken.file.tensors, broken.mapping(), *backend);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().find("Tensor data out of bounds"), std::string::npos) << w.error();

    // An allocation failing at any point of the upload, the bias uploads included, fails it, and
    // the buffers already made are freed with the partial result.
    QuantizedFixture f = quantized_fixture({.layers = 1, .biases = true});
    // With one layer: 1 + 1 + 7 + 2 + 3 = 14 device allocations, each of which can be made to fail
    // in turn.
    const int allocations = 1 /*output norm*/ + 1 /*output*/ + 7 + 2 /*norms*/ + 3 /*biases*/;
    // The script fails the n-th allocation. n = 15 lies past every allocation and must succeed, so
    // the count of 14 is pinned exactly from both sides.
    for (int n = 1; n <= allocations + 1; ++n) {
        auto failing = backend_on();
        ASSERT_TRUE(failing);
        // Free memory is read before each upload. Equal free memory afterwards shows every buffer
        // made before the failure was released.
        const auto free_before = failing->device().memory_info()->free_bytes;
        reconfigure(*failing, "gpu=cc:8.9;fail=cuMemAlloc_v2:2@" + std::to_string(n));
        auto upload = upload_quantized_weights(f.config, f.file.tensors, f.mapping(), *failing);
        if (n > allocations) {
            EXPECT_TRUE(upload.ok()) << upload.error();
            continue;
        }
        ASSERT_FALSE(upload.ok()) << n;
        // rfind with position 0 is a starts-with test on the error text.
        EXPECT_EQ(upload.error().rfind("GPU upload ", 0), 0u) << upload.error();
        EXPECT_NE(upload.error().find("CUDA driver error: "), std::string::npos) << upload.error();
        EXPECT_EQ(failing->device().memory_info()->free_bytes, free_before) << n;
    }
}

// The file claims a context of 2^40 positions, yet tables grow only to what calls ask for. Their
// values must match a host build for head size 64 and base 500000 at whatever row count was
// chosen.
TEST(QuantizedTransformer, RotaryTablesCoverWhatCallsReachNotTheClaimedContext) {
    QuantizedFixture f = quantized_fixture({.context = std::size_t{1} << 40});
    f.config.rope_freq_base = 500000.0f;
    auto model = build_quantized_transformer(f.config, f.file, f.mapping(), backend_on());
    ASSERT_TRUE(model.ok()) << model.error();
    const auto& m = **model;
    // The calls are 7 twice, then 100, then 3. rows must cover each request and stay at most twice
    // max(request, 100), so the table grown for 100 may be kept for the later call of 3.
    for (const std::size_t positions : {std::size_t{7}, std::size_t{7}, std::size_t{100}, std::size_t{3}}) {
        auto tables = m.rope_tables(positions);
        ASSERT_TRUE(tables.ok()) << tables.error().display();
        const std::size_t rows = (*tables)->rows;
        EXPECT_GE(rows, positions);
        // The factor of two leaves room for growth by doubling and for reusing a larger table.
        EXPECT_LE(rows, 2 * std::max<std::size_t>(positions, 100));
        const RopeTables want = RopeTables::build(64, rows, 500000.0f);
        EXPECT_EQ(device_floats((*tables)->cos), want.cos);
        EXPECT_EQ(device_floats((*tables)->sin), want.sin);
    }
    // A file's context still caps the tables.
    QuantizedFixture small = quantized_fixture({.context = 5});
    auto capped = build_quantized_transformer(small.config, small.file, small.mapping(), backend_on());
    ASSERT_TRUE(capped.ok());
    // A request for 1000 positions on a file with context 5 gets 5 rows rather than an error.
    EXPECT_EQ((*(*capped)->rope_tables(1000))->rows, 5u);
}

TEST(QuantizedTransformer, BuiltOnlyForFilesTheRoadAdmits) {
    QuantizedFixture f = quantized_fixture({.matrix_type = GgmlType::Q8_0});
    // Q8_0 matrices are refused by the road checks, so the build fails before anything is used.
    EXPECT_FALSE(build_quantized_transformer(f.config, f.file, f.mapping(), backend_on()).ok());
}

TEST(GpuKvCache, AppendsAndOverflowTexts) {
    auto backend = backend_on();
    ASSERT_TRUE(backend);
    // Allows 3 positions of 2 KV heads of 4 values: stride 8, and key and value buffers of 3 * 8 =
    // 24 floats each, zeroed at creation.
    auto cache = GpuKvCache::create(*backend, 3, 2, 4);
    ASSERT_TRUE(cache.ok()) << cache.error();
    EXPECT_EQ(cache->stride(), 8u);
    EXPECT_EQ(device_floats(cache->k()), std::vector<float>(24, 0.0f));
    EXPECT_EQ(device_floats(cache->v()), std::vector<float>(24, 0.0f));

    // The host append takes stride values from the key and from the value. The extra two key
    // values are ignored.
    std::vector<float> key(10), value(8);  // only the first stride values are taken
    for (int i = 0; i < 10; ++i) key[i] = float(i + 1);
    for (int i = 0; i < 8; ++i) value[i] = float(-i - 1);
    ASSERT_TRUE(cache->append(key, value).ok());
    // A device append of 2 positions reads 2 * 8 = 16 floats from each buffer.
    auto keys = backend->upload(std::vector<float>{11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28});
    auto values = backend->upload(std::vector<float>(16, 0.5f));
    ASSERT_TRUE(keys.ok() && values.ok());
    ASSERT_TRUE(cache->append(*keys, *values, 2).ok());
    // 1 + 2 = 3 positions, so the cache is now full.
    EXPECT_EQ(cache->len(), 3u);
    EXPECT_EQ(device_floats(cache->k()), (std::vector<float>{1,  2,  3,  4,  5,  6,  7,  8,  11, 12, 13, 14,
                                                             15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28}));
    std::vector<float> want_v = {-1, -2, -3, -4, -5, -6, -7, -8};
    want_v.resize(24, 0.5f);
    EXPECT_EQ(device_floats(cache->v()), want_v);

    // A fourth position is refused with a compute error naming the length, the count and the
    // limit.
    const auto one = cache->append(key, value);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error(), GpuBackendError::compute("KV cache overflow: 3 + 1 > 3 (max_seq_len=3)"));
    auto partial = GpuKvCache::create(*backend, 4, 2, 4);
    ASSERT_TRUE(partial.ok());
    ASSERT_TRUE(partial->append(key, value).ok());
    const auto many = partial->append(*keys, *values, 4);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), GpuBackendError::compute("KV cache overflow: 1 + 4 > 4"));
    // The refused append of 4 onto 1 leaves the length at 1, so nothing is written in part.
    EXPECT_EQ(partial->len(), 1u);
    // A key shorter than the stride (7 < 8) is a misuse that throws, not a returned error.
    EXPECT_THROW((void)partial->append(std::vector<float>(7), value), std::logic_error);
}

// create_gpu_kv_caches makes one cache per layer, each holding the requested length capped at
// kGpuKvCacheLimit. Otherwise it returns an empty list, and the call then attends on the host.
TEST(GpuKvCache, OneCachePerBlockOrNone) {
    auto backend = backend_on();
    ASSERT_TRUE(backend);
    ModelConfig config = quantized_fixture({.layers = 3}).config;
    const auto caches = create_gpu_kv_caches(*backend, config, 70);
    ASSERT_EQ(caches.size(), 3u);
    EXPECT_EQ(caches[0].max_len(), 70u);
    // 70 positions * 2 KV heads * 64 values * 4 bytes per float.
    EXPECT_EQ(caches[0].k().bytes(), 70u * 2 * 64 * 4);
    // 100000 positions is not refused: each cache is clipped to the limit.
    EXPECT_EQ(create_gpu_kv_caches(*backend, config, 100000)[2].max_len(), kGpuKvCacheLimit);
    // A call needing more positions than that gets none and attends on the host throughout.
    EXPECT_EQ(gpu_kv_caches_for_call(*backend, config, kGpuKvCacheLimit)[2].max_len(), kGpuKvCacheLimit);
    EXPECT_TRUE(gpu_kv_caches_for_call(*backend, config, kGpuKvCacheLimit + 1).empty());

    // Wider heads than the attention kernels take: none, so the call attends on the host.
    ModelConfig wide = config;
    wide.head_dim = 160;
    EXPECT_TRUE(create_gpu_kv_caches(*backend, wide, 8).empty());

    // One allocation failing (the second block's values) drops them all, freed.
    const auto free_before = backend->device().memory_info()->free_bytes;
    // Three layers each allocate keys then values, so the fourth allocation is the second layer's
    // values.
    reconfigure(*backend, "gpu=cc:8.9;fail=cuMemAlloc_v2:2@4");
    // One failure empties the whole list. The unchanged free memory shows the three buffers
    // already made were released.
    EXPECT_TRUE(create_gpu_kv_caches(*backend, config, 8).empty());
    EXPECT_EQ(backend->device().memory_info()->free_bytes, free_before);
    auto failed = GpuKvCache::create(*backend, 8, 2, 64);  // the fifth call: no failure left
    EXPECT_TRUE(failed.ok());
    reconfigure(*backend, "gpu=cc:8.9;fail=cuMemAlloc_v2:2@2");
    auto no_values = GpuKvCache::create(*backend, 8, 2, 64);
    ASSERT_FALSE(no_values.ok());
    // The error text starts with the driver's error name.
    EXPECT_EQ(no_values.error().rfind("CUDA_ERROR_OUT_OF_MEMORY", 0), 0u) << no_values.error();
}

}  // namespace
}  // namespace kestrune::core
