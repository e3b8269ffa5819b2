#include "router_core/src/features.h"

#include "router_core/src/aho_corasick.h"
#include "router_core/src/lowercase.h"
#include "router_core/src/phrase_lists.h"

namespace kestrune::router {

namespace {

constexpr std::size_t kSystemContextBytes = 201;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character at text[i], advancing i. Anything that is not a well-formed UTF-8
// sequence yields one byte as a character of its own (never white space: value >= 0x80 and not
// in the set, since 0x85 and 0xA0 as single bytes are not characters).
char32_t next_char(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, c = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, c = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, c = lead & 0x07u, min = 0x10000;
    }
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3Fu);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

}  // namespace

std::size_t count_words(std::string_view utf8) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < utf8.size();) {
        const bool space = is_white_space(next_char(utf8, i));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

Result<Features, std::string> extract_features(std::string_view utf8) {
    auto lower = unicode_lower(utf8);
    if (!lower) return err(std::move(lower).error());
    auto code_markers = AhoCorasick::build(CODE_MARKER_PATTERNS);
    if (!code_markers) return err(std::move(code_markers).error());
    auto complexity = AhoCorasick::build(COMPLEXITY_PATTERNS);
    if (!complexity) return err(std::move(complexity).error());

    Features f;
    f.estimated_tokens = static_cast<std::int64_t>(count_words(utf8));
    f.code_marker_count = static_cast<std::int64_t>(code_markers->count_non_overlapping(utf8));
    f.complexity_indicators = static_cast<std::int64_t>(complexity->count_non_overlapping(*lower));
    f.is_question = lower->find('?') != std::string::npos ? 1 : 0;
    f.has_system_context = utf8.size() >= kSystemContextBytes ? 1 : 0;
    return f;
}

}  // namespace kestrune::router
