// The fallback over the HTTP/1.1 event stream (TLS offering only "http/1.1").
#pragma once

#include "relay_core/src/transport/event_stream_transport.h"

namespace kestrune::relay {

using Http1ChunkedTransport = EventStreamTransport;

// Calls `ready` once with the established transport or the reason it failed.
void connect_http1_chunked(FallbackTarget target, TransportReady ready);

// The same, waiting for the outcome (at most the head time-out after the client is built).
TransportOutcome connect_http1_chunked(FallbackTarget target);

}  // namespace kestrune::relay
