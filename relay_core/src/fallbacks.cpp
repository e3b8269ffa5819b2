#include "relay_core/src/fallbacks.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_core/src/relay_url.h"
#include "relay_core/src/transport/http1_chunked.h"
#include "relay_core/src/transport/http2_sse.h"

namespace kestrune::relay {

namespace asio = boost::asio;

void EventStreamConnection::report_end_to(const std::shared_ptr<RelayShared>& shared, std::uint64_t generation) {
    std::shared_ptr<SseFrameReader> reader;
    {
        std::lock_guard lock(mutex_);
        if (transport_) reader = transport_->reader;
    }
    if (!reader) return;
    reader->when_ended([weak = std::weak_ptr<RelayShared>(shared), generation] {
        if (auto s = weak.lock()) s->connection_ended(generation);
    });
}

asio::awaitable<void> EventStreamConnection::close() {
    abort();
    co_return;
}

void EventStreamConnection::abort() {
    std::unique_ptr<EventStreamTransport> transport;
    {
        std::lock_guard lock(mutex_);
        transport = std::move(transport_);
    }
    // Dropping the record stops its reader; a stopped reader reports no end.
}

namespace {

using Outcome = Result<std::shared_ptr<EventStreamConnection>, RelayTransportError>;

// The one answer of a fallback attempt: the stream's outcome, or cancellation, whichever comes
// first; the loser is dropped (a stream that comes up too late is stopped).
template <class Handler>
struct PendingAttempt {
    std::mutex mutex;
    bool answered = false;
    std::optional<Handler> handler;

    void answer(Outcome outcome) {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mutex);
            if (answered) return;
            answered = true;
            h.emplace(std::move(*handler));
            handler.reset();
        }
        auto executor = asio::get_associated_executor(*h);
        asio::post(executor, [h = std::make_shared<Handler>(std::move(*h)),
                              outcome = std::make_shared<Outcome>(std::move(outcome))]() mutable {
            std::move (*h)(std::move(*outcome));
        });
    }
};

}  // namespace

// Starts the attempt and routes its one answer to `handler`.
struct StartAttempt {
    HttpProtocol protocol;
    FallbackTarget target;
    std::shared_ptr<OperationControl> control;

    template <class Handler>
    void operator()(Handler handler) {
        auto pending = std::make_shared<PendingAttempt<Handler>>();
        pending->handler.emplace(std::move(handler));
        if (control) {
            control->on_cancel([pending] {
                pending->answer(err(RelayTransportError::client_build("connect was cancelled")));
            });
            if (control->cancelled()) return;  // answered above; no request goes out
        }
        auto ready = [pending](TransportOutcome outcome) {
            if (!outcome.ok()) {
                pending->answer(err(std::move(outcome).error()));
                return;
            }
            pending->answer(std::make_shared<EventStreamConnection>(std::move(outcome).value()));
        };
        if (protocol == HttpProtocol::Http2PriorKnowledge) {
            connect_http2_sse(std::move(target), std::move(ready));
        } else {
            connect_http1_chunked(std::move(target), std::move(ready));
        }
    }
};

asio::awaitable<Outcome> open_fallback(HttpProtocol protocol, FallbackRequest request) {
    // A named initiation, not a temporary inside the co_await: GCC 12 mishandles the lifetime
    // of such temporaries in coroutines.
    StartAttempt start{protocol,
                       FallbackTarget{request.relay_url, relay_base_url(request.relay_url), request.device_token,
                                      request.relay_id},
                       request.control};
    Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        std::move(start), asio::use_awaitable);
    co_return outcome;
}

}  // namespace kestrune::relay
