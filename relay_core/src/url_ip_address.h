// IP addresses in URL hosts by the WHATWG URL rules: IPv4 in its number forms (decimal, octal
// after a leading 0, hex after 0x, fewer than four parts) and IPv6 with "::" and an IPv4 tail,
// each in the standard's serialization.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

// Whether a domain must be read as an IPv4 address: its last label (a trailing dot aside) is
// all digits or a hex number.
bool ends_in_a_number(std::string_view domain);

// Dotted decimal, or nothing when the text is no IPv4 address.
std::optional<std::string> parse_ipv4_host(std::string_view text);

// The address between the brackets, serialized in brackets, or nothing when it is no IPv6
// address.
std::optional<std::string> parse_ipv6_host(std::string_view text);

}  // namespace kestrune::relay
