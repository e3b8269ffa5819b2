// connect: the WebSocket (with the Noise handshake when a server key is given), else the
// HTTP/2 event stream, else the HTTP/1.1 event stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay_core/src/connect.h"
#include "relay_core/src/connection.h"
#include "relay_core/src/fallbacks.h"
#include "relay_core/src/noise_handshake.h"
#include "relay_core/src/relay_url.h"
#include "relay_core/src/ws_link.h"

namespace kestrune::relay {

namespace asio = boost::asio;

namespace {

// Makes `connection` the client's current one; the previous connection is closed only now
// that the new one stands, in the background, as disconnect would close it.
void install_connection(RelayShared& shared, std::uint64_t generation, std::shared_ptr<Connection> connection,
                        const asio::any_io_executor& executor) {
    std::shared_ptr<Connection> previous = shared.install(generation, std::move(connection));
    shared.set_connected_at(RelayShared::Clock::now());
    if (previous) {
        asio::co_spawn(executor, [previous]() -> asio::awaitable<void> { co_await previous->close(); },
                       asio::detached);
    }
}

// A fallback's stream becomes the current connection; it is not encrypted, whatever an earlier
// WebSocket was.
void install_fallback(const ConnectSettings& s, TransportKind kind, std::shared_ptr<EventStreamConnection> stream,
                      const asio::any_io_executor& executor) {
    s.shared->clear_noise_transport();
    s.shared->set_transport_kind(kind);
    const std::uint64_t generation = s.shared->new_generation();
    install_connection(*s.shared, generation, stream, executor);
    stream->report_end_to(s.shared, generation);
}

asio::awaitable<Status<std::string>> finish_wss(std::shared_ptr<WsLink> link, const ConnectSettings& s,
                                                const asio::any_io_executor& executor) {
    if (s.server_pubkey) {
        auto handshake = co_await noise_handshake(*link, *s.server_pubkey, *s.shared);
        if (!handshake) {
            link->abort();  // dropped without a Close frame
            co_return handshake;
        }
    }
    const std::uint64_t generation = s.shared->new_generation();
    install_connection(*s.shared, generation, link, executor);
    link->start_receive_loop(s.shared, generation);
    s.shared->set_transport_kind(TransportKind::Wss);
    co_return Status<std::string>{};
}

}  // namespace

ConnectSettings connect_settings(const RelayClientRecord& record) {
    return ConnectSettings{record.relay_url,       record.device_token, record.server_pubkey,
                           record.refresh_interval, record.shared,       record.refresh_fn};
}

asio::awaitable<Status<std::string>> connect_relay(ConnectSettings s, std::shared_ptr<OperationControl> control) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Cancelled before its first run: nothing is opened and nothing sent.
    if (control->cancelled()) co_return Status<std::string>{};

    // 1. The WebSocket, within 5 s for lookup, TCP, TLS and upgrade together.
    if (auto link = make_ws_link(s.relay_url, s.device_token)) {
        std::shared_ptr<WsLink> ws = *link;
        control->on_cancel([ws] { ws->abort(); });
        auto failure = co_await ws->open(s.device_token, kWssConnectTimeout);
        if (control->cancelled()) co_return Status<std::string>{};
        // A stood WebSocket is the answer; a failed handshake is final, with no fallback.
        if (!failure) co_return co_await finish_wss(ws, s, executor);
        ws->abort();
    }

    // 2. and 3. The event-stream fallbacks.
    FallbackRequest request{s.relay_url, s.device_token, relay_id(s.device_token), control};
    auto http2 = co_await open_fallback(HttpProtocol::Http2PriorKnowledge, request);
    if (control->cancelled()) co_return Status<std::string>{};
    if (http2) {
        install_fallback(s, TransportKind::Http2Sse, std::move(*http2), executor);
        co_return Status<std::string>{};
    }

    auto http1 = co_await open_fallback(HttpProtocol::Http11Only, request);
    if (control->cancelled()) co_return Status<std::string>{};
    if (!http1) {
        co_return err("All relay transports failed. Last error: " + http1.error().display() + ". Check that " +
                      s.relay_url + " is reachable or configure HTTP_PROXY.");
    }
    install_fallback(s, TransportKind::Http1Chunked, std::move(*http1), executor);
    if (s.refresh_fn) {
        std::shared_ptr<TaskHandle> task = start_token_refresh(executor, TokenRefreshSettings{s.refresh_interval, kTokenRefreshCallTimeout},
                                              s.refresh_fn, refresh_actions(s.shared));
        // A task stored before is released, not aborted.
        (void)s.shared->replace_refresh_task(std::move(task));
    }
    co_return Status<std::string>{};
}

asio::awaitable<Status<std::string>> disconnect_relay(std::shared_ptr<RelayShared> shared,
                                                     std::shared_ptr<OperationControl> control) {
    if (auto task = shared->replace_refresh_task(nullptr)) task->abort();
    if (std::shared_ptr<Connection> connection = shared->take_connection()) {
        control->on_cancel([connection] { connection->abort(); });
        // Close 1000 "client disconnect", the echo awaited at most 500 ms, then the socket
        // shut; an event stream's reader is stopped.
        co_await connection->close();
        if (control->cancelled()) co_return Status<std::string>{};
    }
    shared->connected.store(false);
    co_return Status<std::string>{};
}

}  // namespace kestrune::relay
