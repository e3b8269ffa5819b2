// The event-stream fallbacks that connect tries, in this order, after the WebSocket attempt
// has failed (never after a failed Noise handshake): HTTP/2, then HTTP/1.1. Their
// implementations live in transport/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_core/src/connection.h"
#include "relay_core/src/operation.h"
#include "relay_core/src/relay_shared.h"

namespace kestrune::relay {

// The error of the HTTP fallbacks; its display text is the kind's template around `text`.
struct RelayTransportError {
    enum class Kind { ClientBuild, StreamClosed, Submit, FrameDecode };
    Kind kind;
    std::string text;
    std::string display() const;
};

struct FallbackRequest {
    std::string relay_url;
    std::string device_token;
    std::string relay_id;  // the first 16 characters of the token
    // The client's shared state and the number this connection carries: a reader that ends
    // calls shared->connection_ended(generation), which clears `connected` only while this
    // connection is still the current one.
    std::shared_ptr<RelayShared> shared;
    std::uint64_t generation = 0;
    // Cancelling connect runs the action registered here (control->on_cancel(...)), which must
    // end the attempt's current wait (close its socket, cancel its timer); the attempt then
    // returns and connect drops its result.
    std::shared_ptr<OperationControl> control;
};

// Each returns the established transport (its reader running), which connect then makes the
// client's current connection: it records the kind, sets `connected` and `connected_at`, and
// on HTTP/1.1 starts the token-refresh task when the client has a refresh function. The
// transport's close() stops its reader (disconnect, or the next successful connect).
// Awaited on connect's strand.
boost::asio::awaitable<Result<std::shared_ptr<Connection>, RelayTransportError>> connect_http2_sse(
    FallbackRequest request);
boost::asio::awaitable<Result<std::shared_ptr<Connection>, RelayTransportError>> connect_http1_chunked(
    FallbackRequest request);

}  // namespace kestrune::relay
