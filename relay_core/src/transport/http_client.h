// The HTTP client of a fallback: its protocol mode, the proxies it took from the environment and
// the roots it trusts, fixed when it is built. Each request is a libcurl easy handle configured
// from it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay_core/src/transport/proxy_env.h"
#include "relay_core/src/transport/relay_transport_error.h"

namespace kestrune::relay {

enum class HttpProtocol {
    Http2PriorKnowledge,  // HTTP/2 only; TLS offers only "h2" by ALPN
    Http11Only,           // HTTP/1.1 only; TLS offers only "http/1.1" by ALPN
};

struct HttpClient {
    HttpProtocol protocol;
    ProxySettings proxies;
    std::string trusted_roots;  // PEM bundle; the machine's store is never consulted
};

Result<std::shared_ptr<const HttpClient>, RelayTransportError> build_http_client(HttpProtocol protocol);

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
