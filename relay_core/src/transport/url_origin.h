// The origin (scheme, host, port) of an absolute URL, and redirect targets, as libcurl's URL
// parser reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

struct UrlOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address in brackets
    std::string port;    // the scheme's default when the URL names none

    bool operator==(const UrlOrigin&) const = default;
};

std::optional<UrlOrigin> url_origin(const std::string& url);

// `reference` (a redirect's Location: absolute, or relative to `base`) as an absolute URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

}  // namespace kestrune::relay
