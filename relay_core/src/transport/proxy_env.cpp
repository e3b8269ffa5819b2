/*
 * Reads the fallbacks' proxy settings through a lookup function, so the process environment is
 * just one possible source of the variables.
 */
#include "relay_core/src/transport/proxy_env.h"

#include <cstdlib>

namespace kestrune::relay {
namespace {

// Returns the value of the first name, in the order given, that is set and non-empty; returns an
// empty string when none is.
std::string first_set(const EnvLookup& lookup, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

ProxySettings proxy_settings_from_env(const EnvLookup& lookup) {
    ProxySettings settings;
    const std::string all = first_set(lookup, {"ALL_PROXY", "all_proxy"});
    const bool cgi = lookup("REQUEST_METHOD") != nullptr;
    // Under CGI the http proxy comes only from ALL_PROXY; e.g. REQUEST_METHOD=GET with
    // HTTP_PROXY=h1 and ALL_PROXY=a gives http = a.
    settings.http = cgi ? all : first_set(lookup, {"HTTP_PROXY", "http_proxy"});
    if (settings.http.empty()) settings.http = all;
    settings.https = first_set(lookup, {"HTTPS_PROXY", "https_proxy"});
    if (settings.https.empty()) settings.https = all;
    settings.no_proxy = first_set(lookup, {"NO_PROXY", "no_proxy"});
    return settings;
}

ProxySettings proxy_settings_from_env() {
    return proxy_settings_from_env([](const char* name) { return std::getenv(name); });
}

const std::string& proxy_for_scheme(const ProxySettings& settings, std::string_view scheme) {
    return scheme == "http" ? settings.http : settings.https;
}

}  // namespace kestrune::relay
