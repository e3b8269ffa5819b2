// The HTTP client of a fallback: its protocol mode, the proxies it took from the environment and
// the roots it trusts, fixed when it is built. Requests are made from it by curl_request.h.
#pragma once

#include <memory>
#include <string>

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

}  // namespace kestrune::relay
