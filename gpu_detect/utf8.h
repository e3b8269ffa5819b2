// UTF-8 checks for the texts that NVML and /proc hand us.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::gpu {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text of a fixed-size C buffer up to its first NUL byte, never reading past `size` (a
// buffer without a NUL yields all of it); nullopt if that text is not UTF-8.
std::optional<std::string> text_before_nul(const char* buffer, std::size_t size);

}  // namespace kestrune::gpu
