/*
 * Turns single doubles and strings into JSON text. json_double takes the shortest scientific
 * digits from std::to_chars and lays them out again by their exponent. json_string escapes its
 * text byte by byte.
 */
#include "kestrune_core/src/json_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrune::core {

std::string json_double(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest digits that read back as the value, then laid out as serde-style writers do:
    // plain decimals (with ".0" on whole numbers) for exponents -5 to 15, else 1.5e20 / 1e-7.
    char buf[64];
    // With no precision given, scientific to_chars yields the shortest digits that read back as
    // the value: 1234.5 becomes "1.2345e+03" and 100 becomes "1e+02".
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;
    if (exponent < -5 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exponent);
    }
    // For 0.00012 the exponent is -4, so three zeros follow "0." and then the digits "12", giving
    // "0.00012".
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto point = static_cast<std::size_t>(exponent) + 1;
    // For 100, digits is "1" and point is 3, so two zeros are padded and ".0" is added: "100.0".
    if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace kestrune::core
