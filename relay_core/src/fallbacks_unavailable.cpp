// Stand-ins until the event-stream fallbacks are built: each attempt fails with a clear error,
// so connect ends with its final message once the WebSocket attempt has failed.
#include "relay_core/src/fallbacks.h"

namespace kestrune::relay {

namespace {

RelayTransportError unavailable(const char* which) {
    return {RelayTransportError::Kind::ClientBuild, std::string("the ") + which + " fallback is not available in this build"};
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Connection>, RelayTransportError>> connect_http2_sse(FallbackRequest) {
    co_return err(unavailable("HTTP/2 event-stream"));
}

boost::asio::awaitable<Result<std::shared_ptr<Connection>, RelayTransportError>> connect_http1_chunked(
    FallbackRequest) {
    co_return err(unavailable("HTTP/1.1 event-stream"));
}

}  // namespace kestrune::relay
