// The fallback over the HTTP/2 event stream (prior knowledge, TLS offering only "h2").
#pragma once

#include "relay_core/src/transport/event_stream_transport.h"

namespace kestrune::relay {

using Http2SseTransport = EventStreamTransport;

// Calls `ready` once with the established transport or the reason it failed.
void connect_http2_sse(FallbackTarget target, TransportReady ready);

// The same, waiting for the outcome (at most the head time-out after the client is built).
TransportOutcome connect_http2_sse(FallbackTarget target);

}  // namespace kestrune::relay
