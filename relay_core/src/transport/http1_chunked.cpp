/*
 * Opens the fallback over HTTP/1.1 by passing Http11Only to the shared event-stream start, either
 * waiting for the outcome or not.
 */
#include "relay_core/src/transport/http1_chunked.h"

namespace kestrune::relay {

void connect_http1_chunked(FallbackTarget target, TransportReady ready) {
    start_event_stream(HttpProtocol::Http11Only, std::move(target), std::move(ready));
}

TransportOutcome connect_http1_chunked(FallbackTarget target) {
    return open_event_stream(HttpProtocol::Http11Only, std::move(target));
}

}  // namespace kestrune::relay
