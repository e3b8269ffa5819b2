/*
 * Wraps libcurl's URL API to read a URL's origin and to resolve a redirect target against the URL
 * it came from. Each call parses into its own CURLU handle, freed by CurlUrlDeleter, and reads
 * parts back through part, which turns any libcurl error into nullopt.
 */
#include "relay_core/src/transport/url_origin.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace kestrune::relay {
namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

// ASCII-only lowering, so the result does not depend on the locale.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

std::optional<UrlOrigin> url_origin(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
    auto host = part(parsed.get(), CURLUPART_HOST, 0);
    auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return UrlOrigin{lower(*scheme), lower(*host), port.value_or("")};
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    // Setting the URL a second time on the same handle resolves `reference` against `base`; an
    // absolute reference replaces it.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return part(url.get(), CURLUPART_URL, 0);
}

}  // namespace kestrune::relay
