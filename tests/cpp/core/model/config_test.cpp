/*
 * Checks ModelConfig::from_gguf against GGUF headers built in memory. file_with writes
 * "general.architecture" as "llama", then the given typed metadata, then optionally a
 * token_embd.weight tensor, and parses the bytes. kTestModel is the base key set, and without and
 * with derive variants by removing or replacing one key. The tests cover a full read, defaults for
 * absent keys, which value type codes each key accepts, and the exact error text for each refused
 * header.
 */
#include "kestrune_core/src/model/config.h"

#include <gtest/gtest.h>

#include "tests/cpp/core/gguf/gguf_builder.h"

namespace kestrune::core {
namespace {

using test::GgufBuilder;

// One metadata pair. type is the GGUF value type code, written just before the value.
struct Entry {
    std::string key;
    std::uint32_t type;
    std::uint64_t value;  // written with the type's width
};

// A header with the given metadata and a token_embd.weight of the given dimensions.
GgufFile file_with(const std::vector<Entry>& entries, std::vector<std::uint64_t> embd_dims = {64, 128},
                   bool with_embd = true) {
    GgufBuilder b;
    // The tensor count is 1 or 0. The pair count is entries.size() + 1 because the architecture
    // string is written first.
    b.header(with_embd ? 1 : 0, entries.size() + 1).kv_str("general.architecture", "llama");
    for (const auto& e : entries) {
        b.str(e.key).u32(e.type);
        switch (e.type) {
            // Codes 4, 5 and 6 are written as four bytes and every other code as eight. The value
            // is truncated to 32 bits for the short codes.
            case 4: case 5: case 6: b.u32(std::uint32_t(e.value)); break;
            default: b.u64(e.value);
        }
    }
    if (with_embd) b.tensor("token_embd.weight", std::move(embd_dims), 0, 0);
    // value() assumes the builder produced a header the parser accepts.
    return GgufFile::parse_bytes(b.bytes).value();
}

const std::vector<Entry> kTestModel = {
    {"llama.embedding_length", 4, 64}, {"llama.attention.head_count", 4, 4}, {"llama.attention.head_count_kv", 4, 2},
    {"llama.block_count", 4, 2},       {"llama.feed_forward_length", 4, 128}, {"llama.context_length", 4, 256},
};

std::vector<Entry> without(std::vector<Entry> entries, const std::string& key) {
    std::erase_if(entries, [&](const Entry& e) { return e.key == key; });
    return entries;
}

std::vector<Entry> with(std::vector<Entry> entries, Entry extra) {
    // Any earlier entry of the same key is removed first, so the replacement is the only one,
    // placed last.
    entries = without(std::move(entries), extra.key);
    entries.push_back(std::move(extra));
    return entries;
}

TEST(ModelConfig, TestModelMetadata) {
    auto c = ModelConfig::from_gguf(file_with(kTestModel));
    ASSERT_TRUE(c.ok()) << c.error().display();
    ModelConfig want;
    want.architecture = "llama";
    want.hidden_size = 64;
    want.num_attention_heads = 4;
    want.num_kv_heads = 2;
    want.num_layers = 2;
    want.intermediate_size = 128;
    // vocab_size 128 is the second dimension of the default token_embd.weight {64, 128}. head_dim
    // 16 is 64 / 4 heads.
    want.vocab_size = 128;
    want.max_seq_len = 256;
    want.head_dim = 16;
    EXPECT_EQ(*c, want);
    // No rope or norm keys are given, so these are the defaults; neither token id is set.
    EXPECT_EQ(c->rope_freq_base, 10000.0f);
    EXPECT_EQ(c->rms_norm_eps, 1e-5f);
    EXPECT_FALSE(c->eos_token_id || c->bos_token_id);
}

TEST(ModelConfig, DefaultsAndTypedKeys) {
    auto no_kv = ModelConfig::from_gguf(file_with(without(kTestModel, "llama.attention.head_count_kv"))).value();
    // An absent head_count_kv falls back to head_count, here 4.
    EXPECT_EQ(no_kv.num_kv_heads, 4u);
    auto no_ctx = ModelConfig::from_gguf(file_with(without(kTestModel, "llama.context_length"))).value();
    EXPECT_EQ(no_ctx.max_seq_len, 2048u);
    // freq_base is read from code 12 (eight bytes) and from code 6 (four bytes). The raw bits are
    // given here and the expectations show the values read.
    auto f64_base = ModelConfig::from_gguf(file_with(with(kTestModel, {"llama.rope.freq_base", 12, 0x40C3880000000000}))).value();
    EXPECT_EQ(f64_base.rope_freq_base, 10000.0f);
    auto f32_base = ModelConfig::from_gguf(file_with(with(kTestModel, {"llama.rope.freq_base", 6, 0x47C35000}))).value();
    EXPECT_EQ(f32_base.rope_freq_base, 100000.0f);
    auto i32_eos = ModelConfig::from_gguf(file_with(with(kTestModel, {"tokenizer.ggml.eos_token_id", 5, 2}))).value();
    // An eos id under code 5 is ignored and stays unset. Under code 4, below, it is read.
    EXPECT_FALSE(i32_eos.eos_token_id);
    auto u32_tokens = ModelConfig::from_gguf(file_with(with(with(kTestModel, {"tokenizer.ggml.eos_token_id", 4, 2}),
                                                            {"tokenizer.ggml.bos_token_id", 4, 1})))
                          .value();
    EXPECT_EQ(u32_tokens.eos_token_id, 2u);
    EXPECT_EQ(u32_tokens.bos_token_id, 1u);
    // vocab_size comes from token_embd.weight's dimensions: {32000} gives 32000 and {8, 9, 10}
    // gives 9. Both fit taking index 1 when it exists, else the only dimension.
    EXPECT_EQ(ModelConfig::from_gguf(file_with(kTestModel, {32000})).value().vocab_size, 32000u);
    EXPECT_EQ(ModelConfig::from_gguf(file_with(kTestModel, {8, 9, 10})).value().vocab_size, 9u);
}

// Each case's display() text is compared exactly, and its label is printed on a mismatch.
TEST(ModelConfig, ConfigErrors) {
    struct Case {
        const char* label;
        GgufFile file;
        const char* text;
    } cases[] = {
        {"u64 embedding length", file_with(with(kTestModel, {"llama.embedding_length", 10, 64})),
         "Config error: missing embedding_length"},
        {"first missing key wins", file_with(without(without(kTestModel, "llama.embedding_length"), "llama.block_count")),
         "Config error: missing embedding_length"},
        {"head count", file_with(without(kTestModel, "llama.attention.head_count")), "Config error: missing head_count"},
        {"block count", file_with(without(kTestModel, "llama.block_count")), "Config error: missing block_count"},
        {"feed forward", file_with(without(kTestModel, "llama.feed_forward_length")),
         "Config error: missing feed_forward_length"},
        {"no token_embd", file_with(kTestModel, {}, false), "Config error: missing token_embd.weight"},
        {"dimensionless token_embd", file_with(kTestModel, {}), "Config error: token_embd.weight has no dimensions"},
        {"zero heads", file_with(with(kTestModel, {"llama.attention.head_count", 4, 0})), "Config error: head_count is 0"},
        {"zero kv heads", file_with(with(kTestModel, {"llama.attention.head_count_kv", 4, 0})),
         "Config error: head_count_kv is 0"},
        {"heads not a multiple", file_with(with(kTestModel, {"llama.attention.head_count_kv", 4, 3})),
         "Config error: head_count (4) is not a multiple of head_count_kv (3)"},
        {"more heads than embedding values", file_with(with(kTestModel, {"llama.attention.head_count", 4, 128})),
         "Config error: head_count (128) exceeds embedding_length (64)"},
    };
    // error() is taken without checking ok(), so each case relies on from_gguf failing.
    for (auto& c : cases) EXPECT_EQ(ModelConfig::from_gguf(c.file).error().display(), c.text) << c.label;

    GgufBuilder no_arch;
    // An architecture stored as a u32 instead of a string counts as missing.
    no_arch.header(0, 1).kv_u32("general.architecture", 1);
    EXPECT_EQ(ModelConfig::from_gguf(GgufFile::parse_bytes(no_arch.bytes).value()).error().display(),
              "Config error: missing general.architecture");
}

}  // namespace
}  // namespace kestrune::core
