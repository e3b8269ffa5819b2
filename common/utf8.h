// UTF-8 of byte strings that come from outside (environment, files, drivers, the network): one
// decoder of well-formed sequences (no overlong forms, no surrogates, nothing above U+10FFFF)
// that every check and lossy conversion builds on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

struct Utf8Char {
    char32_t code_point;
    std::size_t length;  // bytes, 1 to 4
};

// The well-formed sequence that starts at text[at] (at < text.size()), or nullopt.
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// The bytes as UTF-8 text, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace kestrune
