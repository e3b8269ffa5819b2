// A fallback transport: the HTTP client, the event-stream reader started with it and the
// receiving end of the reader's frame channel. A fallback counts as established only once its
// reader has seen a 2xx response head; dropping the record stops the reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "relay_core/src/transport/frame_channel.h"
#include "relay_core/src/transport/http_client.h"
#include "relay_core/src/transport/relay_transport_error.h"
#include "relay_core/src/transport/sse_frame_reader.h"

namespace kestrune::relay {

struct EventStreamTransport {
    EventStreamTransport(std::string base, std::string id, std::shared_ptr<const HttpClient> client,
                         FrameReceiver receiver, std::shared_ptr<SseFrameReader> frame_reader)
        : base_url(std::move(base)),
          relay_id(std::move(id)),
          http_client(std::move(client)),
          frame_rx(std::move(receiver)),
          reader(std::move(frame_reader)) {}
    EventStreamTransport(const EventStreamTransport&) = delete;
    EventStreamTransport& operator=(const EventStreamTransport&) = delete;
    ~EventStreamTransport() { reader->stop(); }

    std::string base_url;
    std::string relay_id;
    std::shared_ptr<const HttpClient> http_client;  // the reader holds another reference
    FrameReceiver frame_rx;                         // where the reader's frames arrive
    std::shared_ptr<SseFrameReader> reader;
};

// What a fallback needs from connect.
struct FallbackTarget {
    std::string relay_url;                // shown when no base URL could be derived from it
    std::optional<std::string> base_url;  // "https://host[:port]", absent when the URL has no host
    std::string device_token;
    std::string relay_id;
};

using TransportOutcome = Result<std::unique_ptr<EventStreamTransport>, RelayTransportError>;
using TransportReady = std::function<void(TransportOutcome)>;

// Builds the client, starts the reader and calls `ready` once with the established transport or
// the reason it failed: at once when the client cannot be built, else on the reader's thread
// within HEAD_TIMEOUT. Returns the reader, so that a caller that gives up can stop it; nullptr
// when `ready` has already been called with a failure.
std::shared_ptr<SseFrameReader> start_event_stream(HttpProtocol protocol, FallbackTarget target, TransportReady ready);

// The same, waiting for the outcome.
TransportOutcome open_event_stream(HttpProtocol protocol, FallbackTarget target);

}  // namespace kestrune::relay
