// The origin (scheme, host, port) of an absolute URL, as libcurl's URL parser reads it.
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

}  // namespace kestrune::relay
