// Hexadecimal text to bytes and back, as the relay's key texts use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrune::relay {

using Bytes = std::vector<std::uint8_t>;

// The value of one hex digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Reads the text's bytes in pairs: two hex digits (either case) give one byte; a plus sign
// followed by one hex digit gives that digit's value, as an unsigned integer parser reads a
// leading plus. Errors: "odd hex length: {n}", "invalid hex at {i}" (i the pair's byte index).
Result<Bytes, std::string> decode_hex(std::string_view text);

// Lower-case hex, two digits per byte, in byte order.
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrune::relay
