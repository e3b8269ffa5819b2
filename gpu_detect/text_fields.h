// Small text helpers for the line formats of /proc and cgroup files and the texts NVML hands us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::gpu {

// Splits at runs of ASCII whitespace, dropping empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits at every `separator`; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, char separator);

// An unsigned 64-bit decimal: digits only, one leading '+' allowed, no overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view word);

// The text of a fixed-size C buffer up to its first NUL byte, never reading past `size` (a
// buffer without a NUL yields all of it); nullopt if that text is not UTF-8.
std::optional<std::string> text_before_nul(const char* buffer, std::size_t size);

// The whole content of a file, or nullopt if it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace kestrune::gpu
