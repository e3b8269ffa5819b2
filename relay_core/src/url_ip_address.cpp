/*
 * Parses IPv4 and IPv6 host text by the WHATWG URL rules and writes each address in its canonical
 * form. IPv4 text is split on dots, each part read by parse_ipv4_number and packed into one 32-bit
 * value; IPv6 text becomes eight 16-bit pieces, with the "::" gap and any IPv4 tail resolved in
 * parse_ipv6, then serialize_ipv6 writes them back.
 */
#include "relay_core/src/url_ip_address.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "relay_core/src/hex.h"

namespace kestrune::relay {

namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Always yields at least one part: "" gives one empty part, and "1..2" an empty middle part that
// parse_ipv4_number refuses.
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
        // A bare "0x" leaves no digits and reads as 0.
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    // Clamping at 2^40 keeps value * radix below 2^44, far from overflow, while every clamped
    // value still exceeds any limit parse_ipv4_host allows.
    constexpr std::uint64_t kBeyondAnyAddress = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : text) {
        const bool valid = radix == 16 ? is_hex_digit(c) : (is_digit(c) && static_cast<unsigned>(c - '0') < radix);
        if (!valid) return std::nullopt;
        value = std::min(value * radix + static_cast<unsigned>(hex_digit_value(c)), kBeyondAnyAddress);
    }
    return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    // A trailing dot is ignored unless it is all there is; the empty string is no number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    // A hex label counts, "0x" alone included; "09" already counted as all digits, so such a host
    // fails in parse_ipv4_host rather than passing as a domain.
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4_host(std::string_view text) {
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
    // With n numbers the last must be below 2^(8*(5-n)): for "1.2.3" the limit is 2^16 and (1 <<
    // 24) + (2 << 16) + 3 prints as 1.2.0.3.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

namespace {

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // at reads past the end as '\0', so look-ahead needs no bounds test.
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto end = input.size();
    // A leading colon must be "::"; piece and compress become 1, leaving piece 0 zero.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < end) {
        if (piece == 8) return std::nullopt;
        // A colon starting a piece means "::", since the previous piece took its own colon; a
        // second "::" fails.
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
            // The tail fills two pieces, so it may start at piece 6 at the latest.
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
                    // part already holds 0 and another digit follows, so "01" is refused.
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
        // The loop moves the pieces parsed after the gap to the end. For "1::2": 1 fills piece 0,
        // "::" sets compress to 2, 2 lands in piece 2 and piece becomes 3; one swap moves it to
        // piece 7, giving 1:0:0:0:0:0:0:2.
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
    // best starts at 1 so only runs of two or more zeros compress, and the strict > keeps the
    // first of equal runs: [1,0,0,2,0,0,0,3] prints as [1:0:0:2::3].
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
            // The piece before the gap already wrote its colon, so one more makes "::"; a gap at
            // piece 0 writes both.
            if (i == *compress) out += i == 0 ? "::" : ":";
            continue;
        }
        std::string piece;
        // No leading zeros; the loop runs at least once, so 0 prints as "0".
        for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

}  // namespace

std::optional<std::string> parse_ipv6_host(std::string_view text) {
    auto address = parse_ipv6(text);
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
}

}  // namespace kestrune::relay
