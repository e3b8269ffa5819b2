/*
 * Pins down the JSON form of prefix-cache entry metadata: meta_to_json's exact pretty layout and
 * escaping, and which texts meta_from_json accepts or rejects. The round trips compare whole
 * PrefixCacheMeta values, so every field must survive writing and reading. The accepted and
 * rejected tables mostly feed one full object with a single part changed. meta_from_json's result
 * is tested for truth and dereferenced, and is empty when parsing fails.
 */
#include "kestrune_core/src/prefix_cache/meta.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::core {
namespace {

// One distinct value per field, also used as the expected result in the parsing tests.
PrefixCacheMeta sample() {
    return PrefixCacheMeta{
        .hash = std::string(64, 'b'),
        .model_name = "llama",
        .quant_format = "Q4_K_M",
        .kv_format = KvFormat::F32,
        .num_prefix_tokens = 40,
        .num_layers = 2,
        .num_kv_heads = 2,
        .head_dim = 8,
        .file_size_bytes = 10240,
        .created_at = 1700000000,
        .last_accessed_at = 1700000001,
        .access_count = 3,
    };
}

TEST(PrefixCacheMetaJson, IsPrettyWithOneFieldPerLineAndNoTrailingNewline) {
    // Fields come in declaration order with two-space indent, and kv_format is written as its
    // quoted name. Nothing follows the closing brace.
    const std::string expected = "{\n"
                                 "  \"hash\": \"" + std::string(64, 'b') + "\",\n"
                                 "  \"model_name\": \"llama\",\n"
                                 "  \"quant_format\": \"Q4_K_M\",\n"
                                 "  \"kv_format\": \"F32\",\n"
                                 "  \"num_prefix_tokens\": 40,\n"
                                 "  \"num_layers\": 2,\n"
                                 "  \"num_kv_heads\": 2,\n"
                                 "  \"head_dim\": 8,\n"
                                 "  \"file_size_bytes\": 10240,\n"
                                 "  \"created_at\": 1700000000,\n"
                                 "  \"last_accessed_at\": 1700000001,\n"
                                 "  \"access_count\": 3\n"
                                 "}";
    EXPECT_EQ(meta_to_json(sample()), expected);
}

TEST(PrefixCacheMetaJson, TextsAreEscaped) {
    auto m = sample();
    // A quote, a backslash and a newline, each needing its own escape.
    m.model_name = "a\"b\\c\n";
    const auto text = meta_to_json(m);
    // The raw string holds the escaped form exactly as it must appear in the output.
    EXPECT_NE(text.find(R"("model_name": "a\"b\\c\n",)"), std::string::npos) << text;
    EXPECT_EQ(meta_from_json(text), m);
}

TEST(PrefixCacheMetaJson, ReadsWhatItWrites) {
    EXPECT_EQ(meta_from_json(meta_to_json(sample())), sample());
    auto max = sample();
    // The largest 64-bit count must come back exactly, which a number stored as double could not
    // hold.
    max.access_count = 18446744073709551615ULL;
    max.kv_format = KvFormat::F16;
    EXPECT_EQ(meta_from_json(meta_to_json(max)), max);
}

const std::string kHash = std::string(64, 'b');
// The same record as a positional array of its twelve values in field order.
const std::string kArray = "[\"" + kHash + "\",\"llama\",\"Q4_K_M\",\"F32\",40,2,2,8,10240,1700000000,1700000001,3]";

// kv_format's JSON text is inserted as given, and extra is spliced right after hash, so added
// fields sit before the rest.
std::string object_with(const std::string& kv_format, const std::string& extra = "") {
    return "{\"hash\":\"" + kHash + "\"," + extra +
           "\"model_name\":\"llama\",\"quant_format\":\"Q4_K_M\",\"kv_format\":" + kv_format +
           ",\"num_prefix_tokens\":40,\"num_layers\":2,\"num_kv_heads\":2,\"head_dim\":8,"
           "\"file_size_bytes\":10240,\"created_at\":1700000000,\"last_accessed_at\":1700000001,"
           "\"access_count\":3}";
}

TEST(PrefixCacheMetaJson, AcceptedForms) {
    struct Case {
        const char* label;
        std::string text;
        KvFormat format;
    };
    // Accepted: the twelve-value array, unknown extra fields, F16, kv_format as a one-key object
    // whose value is null, and whitespace around the document.
    const Case cases[] = {
        {"array of the twelve values", kArray, KvFormat::F32},
        {"object with an unknown field", object_with("\"F32\"", "\"note\":[1,2],"), KvFormat::F32},
        {"kv_format F16", object_with("\"F16\""), KvFormat::F16},
        {"kv_format as object form", object_with("{\"F16\":null}"), KvFormat::F16},
        {"surrounding whitespace", " \n\t" + object_with("\"F32\"") + "\n  ", KvFormat::F32},
    };
    for (const auto& c : cases) {
        auto m = meta_from_json(c.text);
        ASSERT_TRUE(m) << c.label;
        auto expected = sample();
        expected.kv_format = c.format;
        EXPECT_EQ(*m, expected) << c.label;
    }
}

TEST(PrefixCacheMetaJson, RejectedForms) {
    std::string missing = object_with("\"F32\"");
    // 13 is the length of "head_dim":8, including its comma, so the field disappears and the JSON
    // stays valid.
    missing.replace(missing.find("\"head_dim\":8,"), 13, "");
    std::string wrong_count = kArray;
    // Removes the last value, leaving eleven.
    wrong_count.replace(wrong_count.rfind(",3]"), 3, "]");
    // Rejected: unknown or lower-case formats, object forms other than a single null-valued key,
    // missing or repeated fields and a short array. Also rejected: counts that are negative,
    // fractional, too large or quoted, a numeric hash, text after the document, and inputs that
    // are not an object or array.
    const std::pair<const char*, std::string> cases[] = {
        {"kv_format F64", object_with("\"F64\"")},
        {"kv_format lower case", object_with("\"f32\"")},
        {"kv_format object with a value", object_with("{\"F32\":1}")},
        {"kv_format object with two keys", object_with("{\"F32\":null,\"F16\":null}")},
        {"field missing", missing},
        {"field twice", object_with("\"F32\"", "\"num_layers\":2,")},
        {"array of eleven", wrong_count},
        {"negative count", object_with("\"F32\"", "").replace(object_with("\"F32\"").find("\"head_dim\":8"), 12,
                                                              "\"head_dim\":-8")},
        {"fractional count", object_with("\"F32\"").replace(object_with("\"F32\"").find("\"head_dim\":8"), 12,
                                                            "\"head_dim\":8.5")},
        {"count beyond 64 bits", object_with("\"F32\"").replace(object_with("\"F32\"").find("\"head_dim\":8"), 12,
                                                                "\"head_dim\":18446744073709551616")},
        {"count as text", object_with("\"F32\"").replace(object_with("\"F32\"").find("\"head_dim\":8"), 12,
                                                         "\"head_dim\":\"8\"")},
        {"hash as number", "{\"hash\":1" + object_with("\"F32\"").substr(object_with("\"F32\"").find(','))},
        {"trailing text", object_with("\"F32\"") + " x"},
        {"two documents", object_with("\"F32\"") + object_with("\"F32\"")},
        {"not UTF-8", "[\"\xff\xfe\",\"llama\",\"Q4_K_M\",\"F32\",40,2,2,8,10240,1,1,3]"},
        {"empty", ""},
        {"binary garbage", std::string("\x00\x01\x02{", 4)},
        {"a number", "42"},
        {"null", "null"},
    };
    for (const auto& [label, text] : cases) {
        EXPECT_FALSE(meta_from_json(text)) << label << ": " << text;
    }
}

}  // namespace
}  // namespace kestrune::core
