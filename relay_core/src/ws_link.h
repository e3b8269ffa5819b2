// The WebSocket transport: one connection to the relay over TCP (ws) or TLS (wss), used first
// by connect (upgrade, optional Noise handshake), then by its receive loop and by disconnect.
// All of a link's work runs on a thread of its own (one per link), so its reads never wait for
// or wake another thread; the awaitables below may be awaited from any coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_core/src/connection.h"
#include "relay_core/src/hex.h"
#include "relay_core/src/relay_shared.h"

namespace kestrune::relay {

inline constexpr std::chrono::seconds kWssConnectTimeout{5};
inline constexpr std::chrono::milliseconds kDisconnectFlushTimeout{500};
// A larger message closes the connection with 1009 (message too big).
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The next message during the Noise handshake: its payload bytes whatever its kind (a Close
// gives its reason text), the end of the stream, a read error, or no message within the limit.
struct HandshakeAnswer {
    enum class Kind { Message, End, Error, TimedOut } kind = Kind::End;
    Bytes payload;
    std::string error;
};

class WsLink : public Connection {
public:
    // Resolves, connects, wraps in TLS for wss and upgrades, all within `limit`; on failure
    // the error text (discarded by connect, which then tries the fallbacks).
    virtual boost::asio::awaitable<std::optional<std::string>> open(std::string device_token,
                                                                   std::chrono::steady_clock::duration limit) = 0;
    // Sends one Binary message; on failure the WebSocket client's error text.
    virtual boost::asio::awaitable<std::optional<std::string>> send_binary(Bytes message) = 0;
    // Waits at most `limit` for the next message. A control frame taken as the answer ends
    // the connection's reading: the link is then good for nothing but the handshake's verdict.
    virtual boost::asio::awaitable<HandshakeAnswer> next_message(std::chrono::steady_clock::duration limit) = 0;
    // Starts the background loop that counts received bytes into `shared` and reports the end
    // of the connection with its generation.
    virtual void start_receive_loop(std::shared_ptr<RelayShared> shared, std::uint64_t generation) = 0;
};

// Builds the link for `relay_url` with its own thread; fails at once when the URL does not
// parse, its scheme is neither ws nor wss, or the device token cannot go into a header
// ("Invalid request: ..."). Nothing is connected yet.
Result<std::shared_ptr<WsLink>, std::string> make_ws_link(std::string_view relay_url, std::string_view device_token);

}  // namespace kestrune::relay
