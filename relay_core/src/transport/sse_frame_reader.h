// The event-stream reader of the fallbacks: one thread per stream that sends the GET, waits at
// most HEAD_TIMEOUT for a 2xx response head (following redirects), then cuts the body into
// frames and hands them to the channel, waiting while it is full.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "relay_core/src/transport/frame_channel.h"
#include "relay_core/src/transport/http_client.h"
#include "relay_core/src/transport/relay_transport_error.h"

namespace kestrune::relay {

// Proxy, TLS and the response head must all be done within this time.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{10};
// Redirects followed before the request fails.
inline constexpr int MAX_REDIRECTS = 10;

struct ReaderRequest {
    std::shared_ptr<const HttpClient> client;
    std::string base_url;
    std::string relay_id;
    std::string device_token;
};

class SseFrameReader : public std::enable_shared_from_this<SseFrameReader> {
public:
    // Called once, on the reader's thread: success when a 2xx head arrived (over HTTP/2 for the
    // HTTP/2 client), else the reason as a StreamClosed error. The reader ends after a failure.
    using HeadCallback = std::function<void(Status<RelayTransportError>)>;

    // A reader that has not started yet; launch() starts its thread, once.
    static std::shared_ptr<SseFrameReader> create();
    void launch(ReaderRequest request, FrameSender frames, HeadCallback on_head);

    // Asks the reader to stop; returns at once. A stopped reader never calls its end callback.
    void stop();

    // `on_end` runs once when a stream whose head succeeded ends by itself (the server ended
    // it, the body failed, the receiving end went away, an event grew too long). When the
    // reader has already ended that way, it runs at once on the calling thread.
    void when_ended(std::function<void()> on_end);

    bool ended() const;

private:
    struct Private {};

public:
    explicit SseFrameReader(Private) {}

private:
    void run(ReaderRequest request, FrameSender frames, HeadCallback on_head);
    void finish(bool ended_by_itself);

    std::stop_source stop_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    bool ended_by_itself_ = false;
    std::function<void()> on_end_;
};

}  // namespace kestrune::relay
