// libcurl requests of a fallback HTTP client. Included only by the transport's own sources.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "relay_core/src/transport/http_client.h"

namespace kestrune::relay {

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// An easy handle for one GET of `url` (scheme "http" or "https") with the client's protocol,
// proxy, trust and no time-outs; redirects are left to the caller. `error_buffer` must hold
// CURL_ERROR_SIZE bytes and outlive the handle. Returns nullptr when libcurl refuses a setting.
CurlEasy new_request(const HttpClient& client, const std::string& url, std::string_view scheme,
                     curl_slist* headers, char* error_buffer);

// Whether the TLS session of a request settled on "h2" by ALPN; true for a request without TLS.
bool negotiated_h2_or_cleartext(CURL* easy);

}  // namespace kestrune::relay
