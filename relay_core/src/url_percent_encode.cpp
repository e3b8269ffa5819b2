/*
 * Percent-encodes bytes under one of the URL percent-encode sets and decodes "%XX" escapes, one
 * byte at a time.
 */
#include "relay_core/src/url_percent_encode.h"

#include "relay_core/src/hex.h"

namespace kestrune::relay {

namespace {

bool escaped_by(unsigned char byte, PercentEncodeSet set) {
    // Controls, DEL and all non-ASCII bytes are escaped under each set; C0Control adds nothing
    // more, the others add space, '"', '#', '<' and '>' plus their own few bytes.
    if (byte < 0x20 || byte > 0x7E) return true;
    if (set == PercentEncodeSet::C0Control) return false;
    const std::string_view query_extra = " \"#<>";
    if (query_extra.find(static_cast<char>(byte)) != std::string_view::npos) return true;
    switch (set) {
        case PercentEncodeSet::SpecialQuery: return byte == '\'';
        case PercentEncodeSet::Path:
            return std::string_view("?^`{}").find(static_cast<char>(byte)) != std::string_view::npos;
        default: return false;
    }
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view bytes, PercentEncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!escaped_by(byte, set)) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        // Upper-case hex: a space under Path becomes "%20".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hex, else the '%' is kept: "a%2" stays as is, "%41" gives
        // "A". One pass only, so "%2541" gives "%41".
        const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace kestrune::relay
