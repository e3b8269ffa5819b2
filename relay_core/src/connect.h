// The bodies of the connect and disconnect operations.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_core/src/operation.h"
#include "relay_core/src/relay_client.h"
#include "relay_core/src/token_refresh.h"

namespace kestrune::relay {

// What connect copies from the record, so the client object is not held while it runs.
struct ConnectSettings {
    std::string relay_url;
    std::string device_token;
    std::optional<std::string> server_pubkey;
    std::chrono::steady_clock::duration refresh_interval;
    std::shared_ptr<RelayShared> shared;
    std::shared_ptr<const RefreshFunction> refresh_fn;
};
ConnectSettings connect_settings(const RelayClientRecord& record);

// Failures carry the RuntimeError text.
boost::asio::awaitable<Status<std::string>> connect_relay(ConnectSettings settings,
                                                         std::shared_ptr<OperationControl> control);
boost::asio::awaitable<Status<std::string>> disconnect_relay(std::shared_ptr<RelayShared> shared,
                                                            std::shared_ptr<OperationControl> control);

}  // namespace kestrune::relay
