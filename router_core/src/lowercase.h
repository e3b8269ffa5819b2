// Unicode default lower-casing of UTF-8 text: full case mappings (one character may become
// several) and the context-dependent final-sigma rule, as Python's str.lower() does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::router {

// ICU takes 32-bit lengths, so longer texts are lower-cased in pieces that end after an ASCII
// space, tab or line break: no casing context reaches across such a character.
inline constexpr std::size_t kLowerCaseChunk = std::size_t{1} << 30;

// Fails only for a text longer than max_chunk with no such break within a piece, or when
// ICU reports an error (text that is not UTF-8).
Result<std::string, std::string> unicode_lower(std::string_view utf8, std::size_t max_chunk = kLowerCaseChunk);

}  // namespace kestrune::router
