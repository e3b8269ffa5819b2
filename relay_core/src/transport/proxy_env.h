// Proxies of the fallbacks, read from the environment when an HTTP client is built:
// ALL_PROXY for every scheme, overridden by HTTP_PROXY for http and HTTPS_PROXY for https;
// NO_PROXY lists the hosts reached directly. Each upper-case name wins over its lower-case twin,
// an empty value counts as unset, and HTTP_PROXY is ignored under CGI (REQUEST_METHOD set),
// where a client could otherwise set it through its "Proxy:" request header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrune::relay {

struct ProxySettings {
    std::string http;      // proxy URL for http:// targets, empty for none
    std::string https;     // proxy URL for https:// targets, empty for none
    std::string no_proxy;  // comma-separated hosts, domains, addresses or "*"
};

// Returns the value of a variable, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

ProxySettings proxy_settings_from_env(const EnvLookup& lookup);
ProxySettings proxy_settings_from_env();

// The proxy for a target of the given scheme ("http" or "https"); empty for none.
const std::string& proxy_for_scheme(const ProxySettings& settings, std::string_view scheme);

}  // namespace kestrune::relay
