/*
 * Starts an event-stream fallback: it checks the target and the token, builds the HTTP client,
 * opens a frame channel and launches a reader, and hands the transport over only once the reader
 * has judged the response head. Until then the transport waits in a shared record, so a failed
 * head destroys it and so stops its reader. open_event_stream takes the same path and blocks on a
 * promise.
 */
#include "relay_core/src/transport/event_stream_transport.h"

#include <future>

#include "relay_core/src/transport/event_stream_request.h"

namespace kestrune::relay {

std::shared_ptr<SseFrameReader> start_event_stream(HttpProtocol protocol, FallbackTarget target, TransportReady ready) {
    if (!target.base_url) {
        ready(err(RelayTransportError::client_build("cannot parse relay URL: " + target.relay_url)));
        return nullptr;
    }
    if (auto fits = check_token_fits_header(target.device_token); !fits.ok()) {
        ready(err(fits.error()));
        return nullptr;
    }
    auto client = build_http_client(protocol);
    if (!client.ok()) {
        ready(err(std::move(client).error()));
        return nullptr;
    }
    auto [frame_tx, frame_rx] = make_frame_channel(SSE_CHANNEL_CAPACITY);
    auto reader = SseFrameReader::create();
    // Shared because the head callback that holds it is copied into a std::function and runs later
    // on the reader thread.
    auto record = std::make_shared<std::unique_ptr<EventStreamTransport>>(std::make_unique<EventStreamTransport>(
        *target.base_url, target.relay_id, client.value(), std::move(frame_rx), reader));
    ReaderRequest request{client.value(), *target.base_url, target.relay_id, target.device_token};
    reader->launch(std::move(request), std::move(frame_tx),
                   [record, ready = std::move(ready)](Status<RelayTransportError> head) {
                       if (head.ok()) {
                           ready(std::move(*record));
                       } else {
                           record->reset();  // stops the reader and drops the channel
                           ready(err(std::move(head).error()));
                       }
                   });
    return reader;
}

TransportOutcome open_event_stream(HttpProtocol protocol, FallbackTarget target) {
    auto promise = std::make_shared<std::promise<TransportOutcome>>();
    auto outcome = promise->get_future();
    start_event_stream(protocol, std::move(target),
                       [promise](TransportOutcome result) { promise->set_value(std::move(result)); });
    // Waits until the callback sets the promise; for a launched reader that happens on its thread
    // once the head is judged.
    return outcome.get();
}

}  // namespace kestrune::relay
