// The description of one prefix-cache entry and its `.meta.json` text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::core {

// Element format of an entry's values. Entries are always written F32; F16 is read.
enum class KvFormat { F32, F16 };
std::string_view kv_format_name(KvFormat format);

// Field order is the order of the JSON object.
struct PrefixCacheMeta {
    std::string hash;                    // 64 lower-case hex digits; also both files' stem
    std::string model_name;              // the model's architecture name
    std::string quant_format;            // always "Q4_K_M"
    KvFormat kv_format = KvFormat::F32;
    std::uint64_t num_prefix_tokens = 0; // p, the prompt positions the entry covers
    std::uint64_t num_layers = 0;
    std::uint64_t num_kv_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t file_size_bytes = 0;   // size of the `.kvcache` file
    std::uint64_t created_at = 0;        // seconds since 1970-01-01 UTC
    std::uint64_t last_accessed_at = 0;  // same clock; refreshed on every hit
    std::uint64_t access_count = 0;      // hits so far

    bool operator==(const PrefixCacheMeta&) const = default;
};

// Pretty JSON: "{", one line per field ("  \"name\": value", commas between), "}" with no
// trailing newline.
std::string meta_to_json(const PrefixCacheMeta& meta);

// Reads a metadata text: the JSON object with every field exactly once (other names ignored) or
// a JSON array of the twelve values in field order. kv_format is "F32", "F16", or an object
// whose only key is one of them with the value null. Anything else gives nothing.
std::optional<PrefixCacheMeta> meta_from_json(std::string_view text);

}  // namespace kestrune::core
