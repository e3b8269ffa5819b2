/*
 * Converts between bytes and two-digit hexadecimal text: decoding takes either letter case,
 * encoding writes lowercase, high nibble first.
 */
#include "relay_core/src/hex.h"

namespace kestrune::relay {

// -1 marks any non-hex character; decode_hex tests for it.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each pair becomes high * 16 + low, so "4f" gives 79; an error names the offset of the pair's
// first character, so "0g" reports 0.
Result<Bytes, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return err("odd hex length: " + std::to_string(text.size()));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int low = hex_digit_value(text[i + 1]);
        const int high = text[i] == '+' ? 0 : hex_digit_value(text[i]);
        if (high < 0 || low < 0) return err("invalid hex at " + std::to_string(i));
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace kestrune::relay
