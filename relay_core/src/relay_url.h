// The relay URL as the WHATWG URL rules read it (whatwg_url.h), reduced to what a connection
// needs: where to connect, the "Host" header, the request target and the fallbacks' base URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

struct RelayUrl {
    std::string scheme;             // lower case
    std::string host;               // serialized: lower case, an IPv6 address in brackets
    std::optional<std::uint16_t> port;  // absent when none was given or it is the default
    std::string target;             // path and query for a request line; "/" when empty
};

// Nothing when the text is not a URL or has no host.
std::optional<RelayUrl> parse_relay_url(std::string_view text);

// The host name to connect to: the host without the brackets of an IPv6 address.
std::string connect_host(const RelayUrl& url);
// The "Host" header of the upgrade: host, then ":port" when a port is kept; the empty text
// when the URL does not parse or has no host.
std::string host_header(std::string_view relay_url);
// "https://host[:port]" for the event-stream fallbacks, or nothing without a host.
std::optional<std::string> relay_base_url(std::string_view relay_url);
// The first 16 characters (Unicode scalar values) of the device token.
std::string relay_id(std::string_view device_token);

inline constexpr std::size_t kRelayIdChars = 16;

}  // namespace kestrune::relay
