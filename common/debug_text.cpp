/*
 * Escapes byte by byte: debug_quoted wraps the text in quotes and replaces each special byte, and
 * debug_list joins the numbers with ", " inside brackets.
 */
#include "common/debug_text.h"

#include <cstdio>

namespace kestrune {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Read as unsigned, so bytes from 0x80 up, such as those of UTF-8 sequences, reach the
        // default case and are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string debug_list(std::span<const std::size_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

}  // namespace kestrune
