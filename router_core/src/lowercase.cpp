#include "router_core/src/lowercase.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace kestrune::router {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_casing_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the next piece: all of text if it fits, else up to and including the last break
// within max_chunk bytes; 0 if there is none.
std::size_t next_piece(std::string_view text, std::size_t max_chunk) {
    if (text.size() <= max_chunk) return text.size();
    for (std::size_t i = max_chunk; i > 0; --i) {
        if (is_casing_break(text[i - 1])) return i;
    }
    return 0;
}

}  // namespace

Result<std::string, std::string> unicode_lower(std::string_view utf8, std::size_t max_chunk) {
    if (is_ascii(utf8)) return ascii_lower(utf8);
    max_chunk = std::min<std::size_t>(max_chunk, kLowerCaseChunk);
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 8);
    icu::StringByteSink<std::string> sink(&out);
    while (!utf8.empty()) {
        const std::size_t n = next_piece(utf8, max_chunk);
        if (n == 0) return err(std::string("lower-casing: text too long without a line break or space"));
        UErrorCode status = U_ZERO_ERROR;
        // "" is the root locale: no language-specific rules (NULL would mean the process locale).
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<std::int32_t>(n)), sink, nullptr,
                                  status);
        if (U_FAILURE(status)) return err(std::string("lower-casing: ") + u_errorName(status));
        utf8.remove_prefix(n);
    }
    return out;
}

}  // namespace kestrune::router
