#include "relay_core/src/relay_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>

namespace kestrune::relay {

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string trimmed(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbidden_in_host(char c) {
    return is_c0_or_space(c) || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
    const std::string input = trimmed(text);
    auto parsed = boost::urls::parse_uri(input);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& u = *parsed;
    RelayUrl url;
    for (char c : u.scheme()) url.scheme.push_back(lower(c));
    if (!u.has_authority()) return std::nullopt;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            url.host = "[" + u.host_ipv6_address().to_string() + "]";
            break;
        case boost::urls::host_type::ipv4:
            url.host = u.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::name: {
            for (char c : u.host_name()) {  // percent-decoded
                if (forbidden_in_host(c)) return std::nullopt;
                url.host.push_back(lower(c));
            }
            break;
        }
        default:
            return std::nullopt;  // IPvFuture and the like
    }
    if (url.host.empty()) return std::nullopt;
    if (u.has_port() && !u.port().empty()) {
        const auto digits = u.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    url.target = std::string(u.encoded_path());
    if (url.target.empty()) url.target = "/";
    if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
    return url;
}

std::string connect_host(const RelayUrl& url) {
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
    while (i < device_token.size() && chars < kRelayIdChars) {
        ++i;  // past the lead byte, then past its continuation bytes
        while (i < device_token.size() && (static_cast<unsigned char>(device_token[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(device_token.substr(0, i));
}

}  // namespace kestrune::relay
