#include "relay_core/src/transport/curl_request.h"

#include <openssl/ssl.h>

#include <cstring>

namespace kestrune::relay {

namespace {

// libcurl 7.88 offers "h2,http/1.1" by ALPN even with prior knowledge, so its own ALPN is off
// for HTTP/2 and "h2" alone is offered from the TLS context.
CURLcode offer_only_h2(CURL*, void* ssl_ctx, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    // SSL_CTX_set_alpn_protos returns 0 on success.
    return SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(ssl_ctx), h2, sizeof h2) == 0 ? CURLE_OK
                                                                                         : CURLE_SSL_CONNECT_ERROR;
}

bool set_all(CURL* easy, const HttpClient& client, const std::string& url, std::string_view scheme,
             curl_slist* headers, char* error_buffer) {
    curl_blob roots{const_cast<char*>(client.trusted_roots.data()), client.trusted_roots.size(), CURL_BLOB_NOCOPY};
    const std::string& proxy = proxy_for_scheme(client.proxies, scheme);
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // A request aborted at its head (a redirect, a refused status) leaves a connection that must
    // not serve the next request.
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers);
    // An empty proxy and an empty no-proxy list keep libcurl from reading the environment itself.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, client.proxies.no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
    if (client.protocol == HttpProtocol::Http2PriorKnowledge) {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
        set(CURLOPT_SSL_ENABLE_ALPN, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &offer_only_h2);
    } else {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    return ok;
}

}  // namespace

CurlEasy new_request(const HttpClient& client, const std::string& url, std::string_view scheme,
                     curl_slist* headers, char* error_buffer) {
    CurlEasy easy(curl_easy_init());
    if (!easy) return nullptr;
    error_buffer[0] = '\0';
    if (!set_all(easy.get(), client, url, scheme, headers, error_buffer)) return nullptr;
    return easy;
}

bool negotiated_h2_or_cleartext(CURL* easy) {
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend == CURLSSLBACKEND_NONE || session->internals == nullptr) {
        return true;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(session->internals), &protocol, &length);
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

}  // namespace kestrune::relay
