/*
 * Reduces a relay URL parsed by the WHATWG rules to host, port and target, and derives connection
 * strings from it. Each helper that takes text parses it again, and yields an empty string or
 * nothing when it does not parse.
 */
#include "relay_core/src/relay_url.h"

#include "relay_core/src/whatwg_url.h"

namespace kestrune::relay {

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
    auto url = parse_whatwg_url(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    return RelayUrl{url->scheme, *url->host, url->port, request_target(*url)};
}

std::string connect_host(const RelayUrl& url) {
    // "[::1]" becomes "::1"; a host that does not start with a bracket is returned as it is.
    if (url.host.size() >= 2 && url.host.front() == '[') return url.host.substr(1, url.host.size() - 2);
    return url.host;
}

std::string host_header(std::string_view relay_url) {
    const auto url = parse_relay_url(relay_url);
    if (!url) return "";
    return url->port ? url->host + ":" + std::to_string(*url->port) : url->host;
}

std::optional<std::string> relay_base_url(std::string_view relay_url) {
    const auto url = parse_relay_url(relay_url);
    if (!url) return std::nullopt;
    return url->port ? "https://" + url->host + ":" + std::to_string(*url->port) : "https://" + url->host;
}

std::string relay_id(std::string_view device_token) {
    std::size_t chars = 0;
    std::size_t i = 0;
    // Counts code points by skipping continuation bytes (10xxxxxx). A 20-byte ASCII token yields
    // its first 16 bytes, and a two-byte character counts once. A shorter token is returned whole.
    while (i < device_token.size() && chars < kRelayIdChars) {
        ++i;  // past the lead byte, then past its continuation bytes
        while (i < device_token.size() && (static_cast<unsigned char>(device_token[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(device_token.substr(0, i));
}

}  // namespace kestrune::relay
