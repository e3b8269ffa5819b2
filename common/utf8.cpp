#include "common/utf8.h"

namespace kestrune {

namespace {

// A lead byte's sequence length (0: not a lead byte) and the range allowed for the second byte,
// which excludes overlong forms, surrogates and values past U+10FFFF (Unicode table 3-7).
struct LeadRule {
    std::size_t length = 0;
    unsigned char second_min = 0x80, second_max = 0xBF;
    char32_t payload = 0;  // the lead byte's bits of the code point
};

LeadRule lead_rule(unsigned char lead) {
    LeadRule r;
    if (lead < 0x80) {
        r.length = 1, r.payload = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        r.length = 2, r.payload = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        r.length = 3, r.payload = lead & 0x0Fu;
        if (lead == 0xE0) r.second_min = 0xA0;
        if (lead == 0xED) r.second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        r.length = 4, r.payload = lead & 0x07u;
        if (lead == 0xF0) r.second_min = 0x90;
        if (lead == 0xF4) r.second_max = 0x8F;
    }
    return r;
}

// How many bytes after the lead continue its sequence as the rule allows (at most length - 1).
std::size_t continuation_bytes(const unsigned char* bytes, std::size_t size, const LeadRule& rule) {
    std::size_t k = 1;
    for (; k < rule.length && k < size; ++k) {
        const unsigned char first = k == 1 ? rule.second_min : 0x80, last = k == 1 ? rule.second_max : 0xBF;
        if (bytes[k] < first || bytes[k] > last) break;
    }
    return k - 1;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t size = text.size() - at;
    const LeadRule rule = lead_rule(bytes[0]);
    if (rule.length == 0 || continuation_bytes(bytes, size, rule) != rule.length - 1) return std::nullopt;
    char32_t c = rule.payload;
    for (std::size_t k = 1; k < rule.length; ++k) c = (c << 6) | (bytes[k] & 0x3Fu);
    return Utf8Char{c, rule.length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8_at(text, i);
        if (!c) return false;
        i += c->length;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const auto c = decode_utf8_at(text, i)) {
            out.append(text.substr(i, c->length));
            i += c->length;
            continue;
        }
        // The maximal valid prefix, at least the lead byte, becomes one replacement.
        const LeadRule rule = lead_rule(bytes[i]);
        out += kReplacement;
        i += 1 + (rule.length == 0 ? 0 : continuation_bytes(bytes.data() + i, bytes.size() - i, rule));
    }
    return out;
}

}  // namespace kestrune
