/*
 * Extracts the five routing features from one prompt. Words are counted by decoding UTF-8 and
 * testing each character for white space. Code markers are counted on the text as given, and
 * complexity phrases on its lower-cased form, followed by the question and length flags. Both
 * matchers are built afresh on each call.
 */
#include "router_core/src/features.h"

#include "common/utf8.h"
#include "router_core/src/aho_corasick.h"
#include "router_core/src/lowercase.h"
#include "router_core/src/phrase_lists.h"

namespace kestrune::router {

namespace {

// The threshold is in bytes, not characters: 67 three-byte characters already reach it.
constexpr std::size_t kSystemContextBytes = 201;

// Decodes the character at text[i], advancing i. Anything that is not a well-formed UTF-8
// sequence yields one byte as U+FFFD, never white space.
char32_t next_char(std::string_view text, std::size_t& i) {
    const auto c = decode_utf8_at(text, i);
    if (!c) {
        ++i;
        return 0xFFFD;
    }
    i += c->length;
    return c->code_point;
}

}  // namespace

std::size_t count_words(std::string_view utf8) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < utf8.size();) {
        const bool space = is_unicode_white_space(next_char(utf8, i));
        // A word is counted at its first non-space character after a space or the start, so "a  b"
        // gives 2 and a text of only spaces gives 0.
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
