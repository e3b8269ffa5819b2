// The settings of one relay client, fixed at construction, and the starting points of its
// connect and disconnect work on the process-wide runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay_core/src/operation_result.h"
#include "relay_core/src/relay_shared.h"
#include "relay_core/src/token_refresh.h"

namespace kestrune::relay {

// Reconnection settings; kept for callers, read by nothing (the client never reconnects).
struct ReconnectConfig {
    std::uint64_t base_delay_ms = 1000;
    std::uint64_t max_delay_ms = 60000;
    std::uint64_t jitter_max_ms = 30000;
};

struct RelayClientRecord {
    std::string relay_url;
    std::string device_token;
    std::optional<std::string> server_pubkey;
    ReconnectConfig reconnect;
    std::chrono::steady_clock::duration refresh_interval = kTokenRefreshInterval;
    std::shared_ptr<RelayShared> shared = std::make_shared<RelayShared>();
    std::shared_ptr<const RefreshFunction> refresh_fn;  // none for clients built from Python
    std::uint16_t local_port = 0;
};

using OperationDone = std::function<void(OperationResult)>;
using CancelOperation = std::function<void()>;

// Start the work and return at once; `done` is called once on a runtime thread unless the
// returned action cancelled the work first.
CancelOperation start_connect(const RelayClientRecord& client, OperationDone done);
CancelOperation start_disconnect(const RelayClientRecord& client, OperationDone done);

}  // namespace kestrune::relay
