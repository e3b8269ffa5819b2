/*
 * Turns PrefixCacheMeta into its JSON text and back. meta_to_json writes an object with the twelve
 * fields in kFields order, one per line; meta_from_json accepts that object or an array of twelve
 * values in the same order, and both forms go through from_fields, which demands the exact type of
 * every field. A parse error, a duplicate top-level key, a missing field or a wrongly typed value
 * gives nothing rather than a partly filled entry.
 */
#include "kestrune_core/src/prefix_cache/meta.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

namespace kestrune::core {

using nlohmann::json;

namespace {

// A name's position is its field index for from_fields, for the array form and for the values
// meta_to_json writes, so all three must stay in step; kv_format is index 3.
constexpr std::array<std::string_view, 12> kFields = {
    "hash",       "model_name",   "quant_format",    "kv_format",  "num_prefix_tokens", "num_layers",
    "num_kv_heads", "head_dim", "file_size_bytes", "created_at", "last_accessed_at",  "access_count",
};

std::optional<KvFormat> kv_format_named(std::string_view name) {
    if (name == "F32") return KvFormat::F32;
    if (name == "F16") return KvFormat::F16;
    return std::nullopt;
}

// "F32" / "F16", or the object form {"F32": null}.
std::optional<KvFormat> kv_format_from(const json& value) {
    if (value.is_string()) return kv_format_named(value.get_ref<const std::string&>());
    // The object form needs exactly one key whose value is null: {"F16": null} gives F16, while
    // {"F16": 1} gives nothing.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return kv_format_named(value.begin().key());
    }
    return std::nullopt;
}

bool read_text(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read_u64(const json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;  // negatives, fractions and huge values are not
    out = value.get<std::uint64_t>();
    return true;
}

// Fills meta from the twelve values, `at(i)` giving field i.
template <class At>
std::optional<PrefixCacheMeta> from_fields(At at) {
    PrefixCacheMeta m;
    // kv_format is read first; the && chain then stops at the first field with the wrong type.
    auto format = kv_format_from(at(3));
    if (!format) return std::nullopt;
    m.kv_format = *format;
    const bool ok = read_text(at(0), m.hash) && read_text(at(1), m.model_name) && read_text(at(2), m.quant_format) &&
                    read_u64(at(4), m.num_prefix_tokens) && read_u64(at(5), m.num_layers) &&
                    read_u64(at(6), m.num_kv_heads) && read_u64(at(7), m.head_dim) &&
                    read_u64(at(8), m.file_size_bytes) && read_u64(at(9), m.created_at) &&
                    read_u64(at(10), m.last_accessed_at) && read_u64(at(11), m.access_count);
    if (!ok) return std::nullopt;
    return m;
}

}  // namespace

// Any format other than F32 is written as F16.
std::string_view kv_format_name(KvFormat format) { return format == KvFormat::F32 ? "F32" : "F16"; }

std::string meta_to_json(const PrefixCacheMeta& m) {
    const json values[] = {
        m.hash,         m.model_name, m.quant_format,       std::string(kv_format_name(m.kv_format)),
        m.num_prefix_tokens, m.num_layers, m.num_kv_heads,  m.head_dim,
        m.file_size_bytes, m.created_at, m.last_accessed_at, m.access_count,
    };
    std::string out = "{\n";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        out += "  \"";
        out += kFields[i];
        out += "\": ";
        out += values[i].dump();
        out += i + 1 < kFields.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

std::optional<PrefixCacheMeta> meta_from_json(std::string_view text) {
    // A field named twice makes the whole text invalid: watch the keys of the top-level object
    // while parsing (the parser itself would keep the last one silently).
    bool duplicate = false;
    std::set<std::string> seen;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth-1 key events are the top-level object's own keys; keys of nested values sit deeper
        // and are not counted.
        if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    // With exceptions off, bad syntax yields a discarded value instead of throwing.
    const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate) return std::nullopt;

    if (doc.is_array()) {
        if (doc.size() != kFields.size()) return std::nullopt;
        return from_fields([&](std::size_t i) -> const json& { return doc[i]; });
    }
    if (!doc.is_object()) return std::nullopt;
    // Each of the twelve names must be present; any other keys are ignored.
    for (auto name : kFields) {
        if (!doc.contains(name)) return std::nullopt;
    }
    return from_fields([&](std::size_t i) -> const json& { return doc.at(std::string(kFields[i])); });
}

}  // namespace kestrune::core
