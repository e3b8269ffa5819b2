#include "relay_core/src/url_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay_core/src/hex.h"
#include "relay_core/src/url_percent_encode.h"

namespace kestrune::relay {

namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbidden_host_code_point(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
           std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, octal after a leading 0, hex after 0x. Values beyond
// what any address can hold are clamped, which the caller refuses all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kBeyondAnyAddress = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : text) {
        const bool valid = radix == 16 ? is_hex_digit(c) : (is_digit(c) && static_cast<unsigned>(c - '0') < radix);
        if (!valid) return std::nullopt;
        value = std::min(value * radix + static_cast<unsigned>(hex_digit_value(c)), kBeyondAnyAddress);
    }
    return value;
}

// Whether the domain must be read as an IPv4 address: its last label (a trailing dot aside) is
// all digits or a hex number.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_on_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto end = input.size();
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < end) {
        if (piece == 8) return std::nullopt;
        if (input[p] == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < end && is_hex_digit(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(input[p]));
            ++p;
            ++length;
        }
        if (p < end && input[p] == '.') {
            // An IPv4 address in the last 32 bits: strict dotted decimal.
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < end) {
                if (numbers_seen > 0) {
                    if (input[p] != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_digit(at(p))) return std::nullopt;
                std::optional<unsigned> part;
                while (p < end && is_digit(input[p])) {
                    const unsigned digit = static_cast<unsigned>(input[p] - '0');
                    if (part == 0u) return std::nullopt;  // no leading zeros
                    part = part ? *part * 10 + digit : digit;
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (p < end && input[p] == ':') {
            ++p;
            if (p == end) return std::nullopt;
        } else if (p < end) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const Ipv6Address& address) {
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        if (run > best) {
            best = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i >= *compress && i < *compress + best) {
            if (i == *compress) out += i == 0 ? "::" : ":";
            continue;
        }
        std::string piece;
        for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

struct UidnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 ToASCII as browsers run it: non-transitional, bidi and joiner checks on, and neither
// the STD3 rules, nor the hyphen rules, nor the DNS length limits.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
    static const std::unique_ptr<UIDNA, UidnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    if (!idna || domain.size() > 0x7FFFFFF) return std::nullopt;
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    while (true) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool has_ace_label(std::string_view domain) {
    for (std::string_view label : split_on_dots(domain)) {
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    if (is_ascii(domain) && !has_ace_label(domain)) {
        // What UTS #46 would give for such a name: the name in lower case.
        std::string lowered;
        for (char c : domain) lowered.push_back(ascii_lower(c));
        return lowered;
    }
    return uts46_to_ascii(domain);
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (forbidden_host_code_point(c)) return std::nullopt;
    }
    std::string out;
    append_percent_encoded(out, input, PercentEncodeSet::C0Control);
    return out;
}

}  // namespace

std::optional<std::string> parse_url_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (opaque) return parse_opaque_host(input);
    if (input.empty()) return std::nullopt;
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii) {
        if (forbidden_domain_code_point(c)) return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace kestrune::relay
