/*
 * Builds an immutable HTTP client after checking that the process's libcurl can serve the
 * requested protocol: it must use OpenSSL, and for HTTP/2 it must report HTTP/2 support.
 */
#include "relay_core/src/transport/http_client.h"

#include <curl/curl.h>

#include <cstring>

#include "relay_core/src/transport/curl_runtime.h"
#include "relay_core/src/transport/trusted_roots.h"

namespace kestrune::relay {

Result<std::shared_ptr<const HttpClient>, RelayTransportError> build_http_client(HttpProtocol protocol) {
    if (auto ready = ensure_curl_runtime(); !ready.ok()) return err(ready.error());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // Compares only the first seven characters, so any version text after the library name still
    // passes.
    if (info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL", 7) != 0) {
        return err(RelayTransportError::client_build("libcurl is not built with OpenSSL"));
    }
    if (protocol == HttpProtocol::Http2PriorKnowledge && (info->features & CURL_VERSION_HTTP2) == 0) {
        return err(RelayTransportError::client_build("libcurl is built without HTTP/2"));
    }
    return std::make_shared<const HttpClient>(HttpClient{protocol, proxy_settings_from_env(), trusted_root_bundle()});
}

}  // namespace kestrune::relay
