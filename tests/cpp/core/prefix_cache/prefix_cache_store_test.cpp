// The prefix cache behind the generation loop, with a real (small) 32-bit model.
#include "kestrune_core/src/model/prefix_cache_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/generate.h"
#include "kestrune_core/src/model/transformer.h"
#include "tests/cpp/core/prefix_cache/prefix_cache_test_support.h"
#include "tests/cpp/core/random_data.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

using test::TempFolder;

using test::random_tensor;

// 2 layers, hidden 16, 4 heads over 2 KV heads of 4, vocabulary 50, context 300.
Transformer small_model(ModelFingerprint fingerprint, unsigned seed = 7) {
    // Seeded, so the same seed always builds the same weights.
    std::mt19937 rng(seed);
    ModelConfig c;
    c.architecture = "llama";
    c.hidden_size = 16;
    c.num_attention_heads = 4;
    c.num_kv_heads = 2;
    c.num_layers = 2;
    c.intermediate_size = 24;
    c.vocab_size = 50;
    c.max_seq_len = 300;
    // With 2 KV heads of 4, each position takes 8 floats per layer in the K and V caches, which
    // the restore test counts by.
    c.head_dim = 4;
    // Embedding, final norm and output projection; the layers vector starts empty and is filled
    // below.
    ModelWeights w{random_tensor({50, 16}, rng, 1.0f), random_tensor({16}, rng, 1.0f), random_tensor({16, 50}, rng), {}};
    for (int i = 0; i < 2; ++i) {
        // The two 16x8 tensors match 2 KV heads x 4 = 8 columns against 16 for the query; the last
        // three members stay empty.
        w.layers.push_back(LayerWeights{random_tensor({16}, rng, 1.0f), random_tensor({16, 16}, rng),
                                        random_tensor({16, 8}, rng), random_tensor({16, 8}, rng),
                                        random_tensor({16, 16}, rng), random_tensor({16}, rng, 1.0f),
                                        random_tensor({16, 24}, rng), random_tensor({16, 24}, rng),
                                        random_tensor({24, 16}, rng), {}, {}, {}});
    }
    return Transformer(c, std::move(w), std::make_unique<CpuBackend>(), fingerprint);
}

// Ids cycle through the 50-token vocabulary, e.g. seed 1 gives 13, 20, 27, ...; seeding with the
// length gives each tested length a different start.
std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7 + seed * 13) % 50);
    return ids;
}

// Reaches the concrete store's cache() for stats and config; as a reference cast it throws
// std::bad_cast if the store is another type.
const PrefixCacheStore& as_cache(const std::unique_ptr<PromptPrefixStore>& store) {
    return dynamic_cast<const PrefixCacheStore&>(*store);
}

TEST(PrefixCacheStore, OpensWithTheEngineSettings) {
    TempFolder scratch;
    // Two levels that do not exist yet under the temp folder, so opening must create them.
    auto store = open_prefix_cache_store(scratch.path() / "a" / "prefix_cache");
    ASSERT_NE(store, nullptr);
    // Engine settings: a 32-token minimum, 2147483648 bytes (2 GiB) and 100 entries.
    EXPECT_EQ(store->min_prefix_tokens(), 32U);
    const auto& config = as_cache(store).cache().config();
    EXPECT_EQ(config.max_bytes, 2147483648ULL);
    EXPECT_EQ(config.max_entries, 100U);
    EXPECT_EQ(prefix_cache_stats_text(store.get()),
              R"({"eviction_count":0,"hit_count":0,"hit_rate":0.0,"miss_count":0,"total_entries":0,"total_size_bytes":0})");
    test::write_file(scratch.path() / "file", "x");
    // A path under a regular file cannot become a folder, so opening returns null.
    EXPECT_EQ(open_prefix_cache_store(scratch.path() / "file" / "prefix_cache"), nullptr);
    // With no store, the stats text only reports the cache as disabled.
    EXPECT_EQ(prefix_cache_stats_text(nullptr), R"({"enabled":false})");
}

TEST(PrefixCacheStore, FingerprintIsTheModelFileFingerprint) {
    TempFolder scratch;
    auto store = open_prefix_cache_store(scratch.path());
    std::vector<std::uint8_t> file(5000);
    // Values wrap at 256 in uint8, so the content varies by offset.
    std::iota(file.begin(), file.end(), 0);
    // Copies out.size() bytes from the given offset and reports success; the store reads the file
    // through this callback.
    const FileBytesReader read = [&](std::uint64_t offset, std::span<std::byte> out) {
        std::memcpy(out.data(), file.data() + offset, out.size());
        return true;
    };
    // 5000 bytes with data at offset 100 is a small data section, so it must match hashing the
    // bytes in memory.
    EXPECT_EQ(store->fingerprint(file.size(), 100, read), model_fingerprint(std::as_bytes(std::span(file)), 100));
}

// Greedy generation through the store gives the cold run's ids: first as a miss that stores,
// then restored, then restored by a second store over the same folder (a new process).
TEST(PrefixCacheStore, RestoredGenerationMatchesTheColdRun) {
    TempFolder scratch;
    const Transformer model = small_model(blake3(std::as_bytes(std::span("file A", 6))));
    // Asks for 12 tokens; the size check on the cold run confirms that count.
    const auto config = GenerateConfig::from_model(model.config(), 12, 0.0f, 1.0f);
    // Lengths at the 32-token minimum, between, at the 128-token cap and beyond it.
    for (std::size_t n : {32UL, 40UL, 128UL, 150UL}) {
        SCOPED_TRACE(n);
        const auto ids = prompt(n, static_cast<std::uint32_t>(n));
        const auto cold = generate(model, ids, config, nullptr);
        ASSERT_TRUE(cold.ok()) << cold.error().message;
        ASSERT_EQ(cold->size(), 12U);

        // A new store each round; hits and misses are checked relative to its counts before
        // generating.
        auto store = open_prefix_cache_store(scratch.path());
        const auto before = as_cache(store).cache().stats();
        EXPECT_EQ(generate(model, ids, config, store.get()).value(), *cold);
        EXPECT_EQ(as_cache(store).cache().stats().misses, before.misses + 1);
        EXPECT_EQ(generate(model, ids, config, store.get()).value(), *cold);
        EXPECT_EQ(as_cache(store).cache().stats().hits, before.hits + 1);

        auto again = open_prefix_cache_store(scratch.path());
        EXPECT_EQ(generate(model, ids, config, again.get()).value(), *cold);
        // The freshly opened store's counters start at zero, so the one hit comes only from the
        // files written earlier.
        EXPECT_EQ(as_cache(again).cache().stats().hits, 1U);
        EXPECT_EQ(as_cache(again).cache().stats().misses, 0U);
    }
}

// The prompt step's caches and logits row after a restore match a whole-prompt pass.
TEST(PrefixCacheStore, RestoreFillsTheCachesLikeTheWholePrompt) {
    TempFolder scratch;
    const Transformer model = small_model({});
    auto store = open_prefix_cache_store(scratch.path());
    const auto ids = prompt(40);
    auto fresh = [&] {
        // Fresh per-layer caches for the model's two layers, so each pass starts empty.
        std::vector<KvCache> caches;
        for (int i = 0; i < 2; ++i) caches.push_back(KvCache::create(60, 2, 4).value());
        return caches;
    };
    auto whole = fresh();
    const auto logits = model.forward(ids, whole).value();
    // The last 50 logits are the final position's row, since the vocabulary is 50.
    const std::vector<float> last(logits.data.end() - 50, logits.data.end());

    // The first call stores the entry and the second restores it.
    for (int call = 0; call < 2; ++call) {  // the miss, then the hit
        auto caches = fresh();
        const auto row = store->run_prompt(model, ids, caches);
        ASSERT_TRUE(row.ok());
        ASSERT_EQ(row->size(), 50U);
        for (std::size_t j = 0; j < 50; ++j) EXPECT_NEAR((*row)[j], last[j], 1e-5) << call;
        for (std::size_t layer = 0; layer < 2; ++layer) {
            EXPECT_EQ(caches[layer].len(), 40U);
            const auto k = caches[layer].keys(), ref_k = whole[layer].keys();
            const auto v = caches[layer].values(), ref_v = whole[layer].values();
            // The 39 restored positions are the stored ones, bit for bit.
            EXPECT_TRUE(std::equal(k.begin(), k.begin() + 39 * 8, ref_k.begin())) << call;
            EXPECT_TRUE(std::equal(v.begin(), v.begin() + 39 * 8, ref_v.begin())) << call;
            // The last position is computed again by the forward pass, so only closeness is
            // required.
            for (std::size_t i = 39 * 8; i < 40 * 8; ++i) EXPECT_NEAR(k[i], ref_k[i], 1e-5);
        }
    }
    // Only the second call counts as a hit.
    EXPECT_EQ(as_cache(store).cache().stats().hits, 1U);
}

// A failing forward pass (an id beyond the vocabulary) fails the call and stores nothing.
TEST(PrefixCacheStore, AFailedForwardPassStoresNothing) {
    TempFolder scratch;
    const Transformer model = small_model({});
    auto store = open_prefix_cache_store(scratch.path());
    auto ids = prompt(33);
    // 50 is one past the largest valid id, and position 20 is within the prompt, so the pass fails
    // before anything is stored.
    ids[20] = 50;
    const auto config = GenerateConfig::from_model(model.config(), 3, 0.0f, 1.0f);
    EXPECT_FALSE(generate(model, ids, config, store.get()).ok());
    EXPECT_EQ(as_cache(store).cache().stats().entries, 0U);
    // No files are left in the folder, not even partial ones.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace kestrune::core
