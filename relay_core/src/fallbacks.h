// The event-stream fallbacks as connect awaits them: after the WebSocket attempt has failed
// (never after a failed Noise handshake), HTTP/2, then HTTP/1.1. The streams themselves live in
// transport/; this adapts them to connect's coroutine and to the client's shared state.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_core/src/connection.h"
#include "relay_core/src/operation.h"
#include "relay_core/src/relay_shared.h"
#include "relay_core/src/transport/event_stream_transport.h"
#include "relay_core/src/transport/http_client.h"

namespace kestrune::relay {

// An established event stream held as the client's current connection: close() and abort()
// stop its reader.
class EventStreamConnection final : public Connection {
public:
    explicit EventStreamConnection(std::unique_ptr<EventStreamTransport> transport)
        : transport_(std::move(transport)) {}

    // Once installed: when the stream ends by itself, `connected` is cleared if this is still
    // the current connection (at once when it has already ended).
    void report_end_to(const std::shared_ptr<RelayShared>& shared, std::uint64_t generation);

    boost::asio::awaitable<void> close() override;
    void abort() override;

private:
    std::mutex mutex_;
    std::unique_ptr<EventStreamTransport> transport_;
};

struct FallbackRequest {
    std::string relay_url;
    std::string device_token;
    std::string relay_id;  // the first 16 characters of the token
    // Cancelling connect ends the wait for the stream's head; a stream that comes up later is
    // dropped.
    std::shared_ptr<OperationControl> control;
};

// Opens the event stream of `protocol`: the established connection, or the reason it failed.
boost::asio::awaitable<Result<std::shared_ptr<EventStreamConnection>, RelayTransportError>> open_fallback(
    HttpProtocol protocol, FallbackRequest request);

}  // namespace kestrune::relay
