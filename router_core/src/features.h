// Routing features of a prompt text: five counts that a router scores or feeds to its rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::router {

struct Features {
    std::int64_t estimated_tokens = 0;       // whitespace-separated words
    std::int64_t code_marker_count = 0;      // code markers in the text as given
    std::int64_t complexity_indicators = 0;  // complexity phrases in the lower-cased text
    std::int64_t is_question = 0;            // 1 if the text holds '?'
    std::int64_t has_system_context = 0;     // 1 if the text is at least 201 UTF-8 bytes
};

// Number of maximal runs of characters outside the Unicode White_Space set. Bytes that do not
// form a valid UTF-8 character count as one non-space character each.
std::size_t count_words(std::string_view utf8);

// Fails only for an internal reason (a matcher or the lower-casing could not be built).
Result<Features, std::string> extract_features(std::string_view utf8);

}  // namespace kestrune::router
