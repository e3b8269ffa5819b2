// Pieces of the debug forms that errors print when an "expect"-style step fails: a text quoted
// with its quotes, backslashes and control characters escaped, and a list of numbers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// "\"say \\\"hi\\\"\\n\"": the text in double quotes; `"` and `\` are escaped, and so are control
// characters: \n, \r, \t and \0 by name, the others as \u{1b}. Other bytes pass unchanged.
std::string debug_quoted(std::string_view text);

// "[2, 64]"; "[]" when empty.
std::string debug_list(std::span<const std::size_t> values);

}  // namespace kestrune
