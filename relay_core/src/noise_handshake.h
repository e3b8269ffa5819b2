// The Noise NK handshake on a fresh WebSocket, right after the upgrade.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_core/src/relay_shared.h"
#include "relay_core/src/ws_link.h"

namespace kestrune::relay {

inline constexpr std::size_t kNoiseMsgBufLen = 256;
inline constexpr std::chrono::seconds kNoiseAnswerTimeout{10};

// Sends the first message, takes the answer (at most 10 s), and on success stores the
// transport state in `shared`. On failure the RuntimeError text of the failed step; nothing in
// `shared` has changed.
boost::asio::awaitable<Status<std::string>> noise_handshake(WsLink& link, std::string server_pubkey,
                                                           RelayShared& shared);

}  // namespace kestrune::relay
