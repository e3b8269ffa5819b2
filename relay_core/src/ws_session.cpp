// The WebSocket link over Boost.Beast, for plain TCP (ws) and TLS (wss).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>

#include "relay_core/src/header_value.h"
#include "relay_core/src/relay_url.h"
#include "relay_core/src/single_thread_context.h"
#include "relay_core/src/ws_link.h"

namespace kestrune::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
class WsSession final : public WsLink, public std::enable_shared_from_this<WsSession<Ws>> {
    static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

public:
    WsSession(std::unique_ptr<SingleThreadContext> context, RelayUrl url, std::shared_ptr<ssl::context> tls)
        : context_(std::move(context)),
          executor_(context_->executor()),
          url_(std::move(url)),
          tls_(std::move(tls)),
          resolver_(executor_),
          ws_(make_stream(executor_, tls_.get())),
          deadline_(executor_),
          loop_done_(executor_) {}

    asio::awaitable<std::optional<std::string>> open(std::string device_token,
                                                    std::chrono::steady_clock::duration limit) override {
        auto self = this->shared_from_this();
        co_return co_await asio::co_spawn(executor_, self->open_on_link_thread(std::move(device_token), limit),
                                          asio::use_awaitable);
    }

    asio::awaitable<std::optional<std::string>> send_binary(Bytes message) override {
        auto self = this->shared_from_this();
        co_return co_await asio::co_spawn(executor_, self->send_on_link_thread(std::move(message)), asio::use_awaitable);
    }

    asio::awaitable<HandshakeAnswer> next_message(std::chrono::steady_clock::duration limit) override {
        auto self = this->shared_from_this();
        co_return co_await asio::co_spawn(executor_, self->next_message_on_link_thread(limit), asio::use_awaitable);
    }

    void start_receive_loop(std::shared_ptr<RelayShared> shared, std::uint64_t generation) override {
        auto self = this->shared_from_this();
        asio::post(executor_, [self, shared = std::move(shared), generation]() mutable {
            self->loop_running_ = true;
            self->phase_ = Phase::Relaying;
            self->counter_ = shared;
            self->counted_into_ = shared;
            asio::co_spawn(self->executor_, self->receive_loop(std::move(shared), generation), asio::detached);
        });
    }

    asio::awaitable<void> close() override {
        auto self = this->shared_from_this();
        co_await asio::co_spawn(executor_, self->close_on_link_thread(), asio::use_awaitable);
    }

    void abort() override {
        asio::post(executor_, [self = this->shared_from_this()] { self->shut(); });
    }

private:
    enum class Phase { Opening, Handshake, Relaying };

    static Ws make_stream(const asio::any_io_executor& executor, ssl::context* tls) {
        if constexpr (kTls) {
            return Ws(executor, *tls);
        } else {
            (void)tls;
            return Ws(executor);
        }
    }

    // Closes the socket: every pending operation on it ends with an error, and the link never
    // opens again (an abort that comes before or between the steps of open() stops it too).
    void shut() {
        shut_ = true;
        resolver_.cancel();
        deadline_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Runs `limit` against the current step; on expiry the socket is shut.
    void arm_deadline(std::chrono::steady_clock::duration limit) {
        timed_out_ = false;
        deadline_.expires_after(limit);
        deadline_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->timed_out_ = true;
            self->shut();
        });
    }

    asio::awaitable<std::optional<std::string>> open_on_link_thread(std::string device_token,
                                                               std::chrono::steady_clock::duration limit) {
        arm_deadline(limit);
        auto result = co_await open_steps(std::move(device_token));
        deadline_.cancel();
        if (timed_out_) co_return std::string("timed out");
        co_return result;
    }

    asio::awaitable<std::optional<std::string>> open_steps(std::string device_token) {
        static const std::string kShut = "the connection was shut";
        if (shut_) co_return kShut;
        const std::string port = std::to_string(url_.port.value_or(kTls ? 443 : 80));
        auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(connect_host(url_), port, as_tuple_awaitable);
        if (shut_) co_return kShut;
        if (resolve_ec) co_return resolve_ec.message();
        auto [connect_ec, endpoint] =
            co_await beast::get_lowest_layer(ws_).async_connect(endpoints, as_tuple_awaitable);
        if (shut_) co_return kShut;
        if (connect_ec) co_return connect_ec.message();
        (void)endpoint;
        if constexpr (kTls) {
            if (auto failure = prepare_tls()) co_return failure;
            auto [tls_ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, as_tuple_awaitable);
            if (shut_) co_return kShut;
            if (tls_ec) co_return tls_ec.message();
        }
        const std::string host = host_header(url_);
        ws_.set_option(websocket::stream_base::decorator([host, token = std::move(device_token)](
                                                            websocket::request_type& req) {
            // Exactly these headers in this order: Beast's own (and its User-Agent) are replaced.
            const std::string key(req[beast::http::field::sec_websocket_key]);
            req.clear();
            req.insert(beast::http::field::host, host);
            req.insert(beast::http::field::connection, "Upgrade");
            req.insert(beast::http::field::upgrade, "websocket");
            req.insert(beast::http::field::sec_websocket_version, "13");
            req.insert(beast::http::field::sec_websocket_key, key);
            req.insert("authorization", "Bearer " + token);
        }));
        ws_.read_message_max(kMaxMessageBytes);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            on_control_frame(kind, payload);
        });
        auto [upgrade_ec] = co_await ws_.async_handshake(host, url_.target, as_tuple_awaitable);
        if (upgrade_ec) co_return upgrade_ec.message();
        ws_.binary(true);
        co_return std::nullopt;
    }

    static std::string host_header(const RelayUrl& url) {
        return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
    }

    // Server name indication and host-name checking; verification itself is on in the context.
    std::optional<std::string> prepare_tls() {
        if constexpr (kTls) {
            const std::string host = connect_host(url_);
            beast::error_code ec;
            asio::ip::make_address(host, ec);
            const bool is_address = !ec;  // no server name for an IP address
            if (!is_address && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
                return std::string("cannot set the TLS server name");
            }
            ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<std::string>> send_on_link_thread(Bytes message) {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(message), as_tuple_awaitable);
        (void)n;
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    asio::awaitable<HandshakeAnswer> next_message_on_link_thread(std::chrono::steady_clock::duration limit) {
        phase_ = Phase::Handshake;
        control_answer_.reset();
        arm_deadline(limit);
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, as_tuple_awaitable);
        (void)n;
        deadline_.cancel();
        if (control_answer_) co_return HandshakeAnswer{HandshakeAnswer::Kind::Message, std::move(*control_answer_), {}};
        if (timed_out_) co_return HandshakeAnswer{HandshakeAnswer::Kind::TimedOut, {}, {}};
        if (!ec) {
            const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
            co_return HandshakeAnswer{HandshakeAnswer::Kind::Message, Bytes(data, data + buffer.size()), {}};
        }
        if (ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == websocket::error::closed ||
            ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
            co_return HandshakeAnswer{HandshakeAnswer::Kind::End, {}, {}};
        }
        co_return HandshakeAnswer{HandshakeAnswer::Kind::Error, {}, ec.message()};
    }

    void on_control_frame(websocket::frame_type kind, beast::string_view payload) {
        if (phase_ == Phase::Relaying) {
            // Ping, Pong and Close reach us only here: count their payload (a Close's reason).
            if (counter_) counter_->bytes_relayed.fetch_add(payload.size());
            if (kind == websocket::frame_type::close) close_counted_ = true;
            return;
        }
        if (phase_ != Phase::Handshake || control_answer_) return;
        control_answer_ = Bytes(payload.begin(), payload.end());
        // Beast would answer a Ping and read on; the handshake takes this frame as its answer,
        // so reading stops here. A Close ends the read by itself.
        if (kind != websocket::frame_type::close) shut();
    }

    // Counts and drops what arrives. It runs on the link's own thread, where a read that finds
    // data already waiting completes at once, and reuses one buffer: a busy stream costs no
    // allocation and no hand-over between threads per frame. Data frames arrive here (a large
    // one in several reads), control frames through on_control_frame.
    asio::awaitable<void> receive_loop(std::shared_ptr<RelayShared> shared, std::uint64_t generation) {
        auto self = this->shared_from_this();  // the loop keeps the link alive
        std::array<std::uint8_t, 64 * 1024> buffer{};
        while (true) {
            auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
            shared->bytes_relayed.fetch_add(n);
            if (ec) break;
        }
        shared->connection_ended(generation);
        loop_running_ = false;
        loop_done_.cancel();
        counter_.reset();
        shut();
    }

    asio::awaitable<void> close_on_link_thread() {
        auto self = this->shared_from_this();
        if (closing_) co_return;
        closing_ = true;
        // The 500 ms run from the start of the send: wait for the echo (the receive loop ends
        // on it), then shut the socket whatever happened.
        arm_deadline(kDisconnectFlushTimeout);
        deadline_.async_wait([self](beast::error_code ec) {
            if (!ec) self->loop_done_.cancel();
        });
        if (ws_.is_open()) {
            auto [ec] = co_await ws_.async_close(
                websocket::close_reason(websocket::close_code::normal, "client disconnect"), as_tuple_awaitable);
            // Beast may read the echo inside the close itself, past the control callback; the
            // close then waits for the server to end TCP as well, and fails when the limit shuts
            // the socket first. An echo that came within the limit counts all the same.
            (void)ec;
            auto shared = counted_into_.lock();
            if (!close_counted_ && shared) shared->bytes_relayed.fetch_add(ws_.reason().reason.size());
        }
        if (loop_running_ && !timed_out_) {
            loop_done_.expires_at(asio::steady_timer::time_point::max());
            co_await loop_done_.async_wait(as_tuple_awaitable);
        }
        shut();
    }

    std::unique_ptr<SingleThreadContext> context_;  // first: outlives everything that runs on it
    asio::any_io_executor executor_;                // the context's one thread
    RelayUrl url_;
    std::shared_ptr<ssl::context> tls_;
    tcp::resolver resolver_;
    Ws ws_;
    asio::steady_timer deadline_;
    asio::steady_timer loop_done_;  // cancelled when the receive loop ends
    bool timed_out_ = false;
    bool shut_ = false;
    bool loop_running_ = false;
    bool closing_ = false;
    Phase phase_ = Phase::Opening;
    std::optional<Bytes> control_answer_;
    std::shared_ptr<RelayShared> counter_;  // while the receive loop runs
    std::weak_ptr<RelayShared> counted_into_;
    bool close_counted_ = false;
};

// TLS for the WebSocket: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), peer
// verification always on. Built per connection so that the environment is read each time.
Result<std::shared_ptr<ssl::context>, std::string> client_tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return err(ec.message());
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return err(ec.message());
    return ctx;
}

}  // namespace

Result<std::shared_ptr<WsLink>, std::string> make_ws_link(std::string_view relay_url, std::string_view device_token) {
    if (!header_value_allowed(device_token)) {
        return err(std::string("Invalid request: the device token holds a character not allowed in a header"));
    }
    auto url = parse_relay_url(relay_url);
    if (!url) return err(std::string("Invalid request: the relay URL is not a valid request target"));
    if (url->scheme != "ws" && url->scheme != "wss") return err("URL scheme not supported: " + url->scheme);
    auto context = SingleThreadContext::start();
    if (!context) return err(context.error());
    if (url->scheme == "ws") {
        return std::shared_ptr<WsLink>(
            std::make_shared<WsSession<PlainWs>>(std::move(*context), std::move(*url), nullptr));
    }
    auto tls = client_tls_context();
    if (!tls) return err(tls.error());
    return std::shared_ptr<WsLink>(
        std::make_shared<WsSession<TlsWs>>(std::move(*context), std::move(*url), std::move(*tls)));
}

}  // namespace kestrune::relay
