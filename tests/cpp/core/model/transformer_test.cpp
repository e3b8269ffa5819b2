/*
 * Runs the CPU transformer and generate on a tiny fixed-seed model: 2 layers, hidden 16, 4 query
 * heads over 2 KV heads of size 4, vocabulary 20, context 12. A whole-prompt forward pass must
 * agree with a prompt prefix followed by single-token steps through the same per-layer KV caches.
 * Last-position logits must agree with the last row of the full logits. Failures must name their
 * step, the memory estimate must count every f32 weight, and generate must stop on its count, a
 * stop id or the context.
 */
#include "kestrune_core/src/model/transformer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/generate.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

using test::random_tensor;

// hidden 16 = 4 heads * head_dim 4. With 2 KV heads the key and value width is 2 * 4 = 8, hence
// the {16, 8} key and value matrices below.
ModelConfig small_config(std::size_t layers) {
    ModelConfig c;
    c.architecture = "test";
    c.hidden_size = 16;
    c.num_attention_heads = 4;
    c.num_kv_heads = 2;
    c.num_layers = layers;
    c.intermediate_size = 24;
    c.vocab_size = 20;
    c.max_seq_len = 12;
    c.head_dim = 4;
    return c;
}

// Seed 7 and a fixed order of random_tensor calls make every call build the same weights.
Transformer small_model(std::size_t layers, bool biases = false) {
    std::mt19937 rng(7);
    const ModelConfig c = small_config(layers);
    // Embedding {20, 16}, output norm {16} and output {16, 20}. The layers are appended below.
    ModelWeights w{random_tensor({20, 16}, rng, 1.0f), random_tensor({16}, rng, 1.0f), random_tensor({16, 20}, rng), {}};
    for (std::size_t i = 0; i < layers; ++i) {
        // The shapes are the attention norm, query {16,16}, key and value {16,8}, attention output
        // {16,16}, FFN norm, gate and up {16,24}, down {24,16}, then three empty biases.
        LayerWeights l{random_tensor({16}, rng, 1.0f), random_tensor({16, 16}, rng), random_tensor({16, 8}, rng),
                       random_tensor({16, 8}, rng),    random_tensor({16, 16}, rng), random_tensor({16}, rng, 1.0f),
                       random_tensor({16, 24}, rng),   random_tensor({16, 24}, rng), random_tensor({24, 16}, rng),
                       {}, {}, {}};
        // Biases are drawn from the same generator, so a biased model also differs in every later
        // layer's matrices, not only in its biases.
        if (biases) l.bq = random_tensor({16}, rng), l.bk = random_tensor({8}, rng), l.bv = random_tensor({8}, rng);
        w.layers.push_back(std::move(l));
    }
    return Transformer(c, std::move(w), std::make_unique<CpuBackend>());
}

// One cache per layer, sized for positions. .value() throws if creation fails.
std::vector<KvCache> caches(const Transformer& m, std::size_t positions) {
    std::vector<KvCache> out;
    for (std::size_t i = 0; i < m.config().num_layers; ++i)
        out.push_back(KvCache::create(positions, m.config().num_kv_heads, m.config().head_dim).value());
    return out;
}

// For each bias setting, seven tokens are run at once. Then five are run followed by two single
// steps on fresh caches. Each single-step row must match row t of the whole pass within 1e-5.
TEST(Transformer, OneStepAtATimeMatchesThePromptPass) {
    for (bool biases : {false, true}) {
        const Transformer model = small_model(2, biases);
        const std::vector<std::uint32_t> tokens{3, 1, 4, 1, 5, 9, 2};
        auto whole_caches = caches(model, 12);
        const auto whole = model.forward(tokens, whole_caches);
        ASSERT_TRUE(whole.ok());
        // One row of 20 logits per position.
        EXPECT_EQ(whole->shape, (Shape{7, 20}));
        for (const auto& c : whole_caches) EXPECT_EQ(c.len(), 7u);

        auto step_caches = caches(model, 12);
        ASSERT_TRUE(model.forward(std::span(tokens).first(5), step_caches).ok());
        for (std::size_t t = 5; t < 7; ++t) {
            const auto row = model.forward(std::span(tokens).subspan(t, 1), step_caches);
            ASSERT_TRUE(row.ok());
            // Row t of the whole pass occupies data[t * 20] through data[t * 20 + 19].
            for (std::size_t j = 0; j < 20; ++j) EXPECT_NEAR(row->data[j], whole->data[t * 20 + j], 1e-5);
        }
    }
}

// LastPosition must return only row n - 1, shape {1, 20}, while filling the caches exactly as the
// full pass does. n = 1 makes the last row the only row.
TEST(Transformer, LastPositionLogitsAreTheLastRowOfEveryPosition) {
    const Transformer model = small_model(2, true);
    const std::vector<std::uint32_t> tokens{3, 1, 4, 1, 5, 9, 2};
    for (std::size_t n : {1u, 2u, 7u}) {
        auto every_caches = caches(model, 12);
        const auto every = model.forward(std::span(tokens).first(n), every_caches);
        auto last_caches = caches(model, 12);
        const auto last = model.forward(std::span(tokens).first(n), last_caches, Transformer::Logits::LastPosition);
        ASSERT_TRUE(every.ok() && last.ok());
        EXPECT_EQ(last->shape, (Shape{1, 20}));
        // The caches are filled alike; only the head's product may sum in another order.
        for (std::size_t l = 0; l < every_caches.size(); ++l) {
            EXPECT_EQ(last_caches[l].len(), n);
            // Keys are compared exactly, not within a tolerance, because only the output head is
            // computed differently.
            EXPECT_EQ(std::vector<float>(last_caches[l].keys().begin(), last_caches[l].keys().end()),
                      std::vector<float>(every_caches[l].keys().begin(), every_caches[l].keys().end()));
        }
        for (std::size_t j = 0; j < 20; ++j) EXPECT_NEAR(last->data[j], every->data[(n - 1) * 20 + j], 1e-5);
    }
}

TEST(Transformer, FailuresNameTheirStep) {
    const Transformer model = small_model(1);
    auto c = caches(model, 12);
    // Id 20 equals the vocabulary size, one past the last valid id 19, so the embedding gather
    // fails.
    const auto beyond = model.forward(std::vector<std::uint32_t>{20}, c);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().message, "embedding gather: ShapeMismatch { expected: [20], got: [20] }");

    std::vector<KvCache> none;
    // A one-layer model given no caches fails. A model with zero layers and no caches fails too.
    EXPECT_FALSE(model.forward(std::vector<std::uint32_t>{1}, none).ok());
    EXPECT_FALSE(small_model(0).forward(std::vector<std::uint32_t>{1}, none).ok());

    auto full = caches(model, 12);
    // 13 tokens exceed max_seq_len 12.
    EXPECT_FALSE(model.forward(std::vector<std::uint32_t>(13, 1), full).ok());  // beyond the context
}

TEST(Transformer, MemoryEstimate) {
    // 640 is the embedding plus the output matrix (2 * 20 * 16), and 16 is the output norm. Each
    // layer adds 16 rows of query and attention output (2*16), key and value (2*8), gate, up and
    // down (3*24), and two norm values. Every weight is 4 bytes.
    const Transformer model = small_model(2);
    // 4 * (2*20*16 + 16 + 2*16*(2*16 + 2*8 + 3*24 + 2))
    EXPECT_EQ(model.memory_total(), 4u * (640 + 16 + 32 * 122));
    EXPECT_EQ(model.memory_weights(), model.memory_total());
    // Caches are made by callers, as caches() does, so the model's estimate is its weights alone.
    EXPECT_EQ(model.memory_kv_cache(), 0u);
    EXPECT_EQ(model.backend_name(), "cpu");
}

TEST(Generate, StopsAtMaxTokensOrTheStopTokenAndChecksLimits) {
    const Transformer model = small_model(2);
    const std::vector<std::uint32_t> prompt{1, 2, 3};
    // The braces hold the stop ids and the token count. The last two fields are held at 0.0f and
    // 1.0f throughout.
    auto three = generate(model, prompt, {{}, 3, 0.0f, 1.0f}, nullptr);
    ASSERT_TRUE(three.ok());
    ASSERT_EQ(three->size(), 3u);
    auto none = generate(model, prompt, {{}, 0, 0.0f, 1.0f}, nullptr);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // With the first greedy id as the stop token nothing is emitted.
    auto stopped = generate(model, prompt, {{(*three)[0]}, 3, 0.0f, 1.0f}, nullptr);
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->empty());

    // An empty prompt is refused.
    EXPECT_FALSE(generate(model, {}, {{}, 3, 0.0f, 1.0f}, nullptr).ok());
    // Context 12: a prompt of 10 can emit 3 ids (two of them run), not 4.
    const std::vector<std::uint32_t> ten(10, 1);
    EXPECT_TRUE(generate(model, ten, {{}, 3, 0.0f, 1.0f}, nullptr).ok());
    // Four ids would need three of them run after the 10-token prompt, 13 positions against 12, so
    // the call fails with an Internal error.
    const auto beyond = generate(model, ten, {{}, 4, 0.0f, 1.0f}, nullptr);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().kind, CallError::Kind::Internal);
    // Unlimited, capacity is the full context of 12. With a prompt of 3 and a limit of 4 it is 3 +
    // 4 = 7.
    EXPECT_EQ(session_capacity(model.config(), 10, SIZE_MAX), 12u);
    EXPECT_EQ(session_capacity(model.config(), 3, 4), 7u);
}

TEST(Generate, NaNLogitsAreARuntimeError) {
    const std::vector<float> row{0.0f, std::numeric_limits<float>::quiet_NaN()};
    // Any NaN makes the row a Runtime error, while infinity alone is accepted.
    const auto bad = check_logits(row);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, CallError::Kind::Runtime);
    EXPECT_EQ(bad.error().message, "logits contain NaN");
    EXPECT_TRUE(check_logits(std::vector<float>{0.0f, std::numeric_limits<float>::infinity()}).ok());
}

}  // namespace
}  // namespace kestrune::core
