// UTF-8 validity of byte strings that come from outside (environment, files, drivers).
#pragma once

#include <string_view>

namespace kestrune {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kestrune
