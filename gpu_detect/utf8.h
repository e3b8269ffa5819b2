// UTF-8 checks for the texts that NVML and /proc hand us.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace kestrune::gpu {

using kestrune::is_valid_utf8;

// The text of a fixed-size C buffer up to its first NUL byte, never reading past `size` (a
// buffer without a NUL yields all of it); nullopt if that text is not UTF-8.
std::optional<std::string> text_before_nul(const char* buffer, std::size_t size);

}  // namespace kestrune::gpu
