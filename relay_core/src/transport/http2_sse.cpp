/*
 * Opens the fallback over HTTP/2 by passing Http2PriorKnowledge to the shared event-stream start,
 * either waiting for the outcome or not.
 */
#include "relay_core/src/transport/http2_sse.h"

namespace kestrune::relay {

void connect_http2_sse(FallbackTarget target, TransportReady ready) {
    start_event_stream(HttpProtocol::Http2PriorKnowledge, std::move(target), std::move(ready));
}

TransportOutcome connect_http2_sse(FallbackTarget target) {
    return open_event_stream(HttpProtocol::Http2PriorKnowledge, std::move(target));
}

}  // namespace kestrune::relay
