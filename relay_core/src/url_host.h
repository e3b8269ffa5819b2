// Host parsing by the WHATWG URL rules: IPv6 in brackets, IPv4 in its number forms (decimal,
// octal, hex, fewer than four parts), domains through ICU's UTS #46 processing, and opaque
// hosts of non-special schemes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

// The serialized host (an IPv6 address in brackets, an IPv4 address dotted, a domain in ASCII),
// or nothing when the text is not a valid host. `opaque` is for non-special schemes.
std::optional<std::string> parse_url_host(std::string_view input, bool opaque);

}  // namespace kestrune::relay
