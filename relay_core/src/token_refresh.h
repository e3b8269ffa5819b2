// The token-refresh task: every interval it asks an injected function for a new device token
// and records the outcome in `needs_reconnect`; the first failure ends it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay_core/src/relay_shared.h"
#include "relay_core/src/task_handle.h"

namespace kestrune::relay {

// Yields a new token, or nothing when none could be had.
using RefreshFn = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// The same, as the client record holds it without naming Asio types.
struct RefreshFunction {
    RefreshFn call;
};

inline constexpr std::chrono::seconds kTokenRefreshInterval{82800};  // 23 hours
inline constexpr std::chrono::seconds kTokenRefreshCallTimeout{30};

struct TokenRefreshSettings {
    std::chrono::steady_clock::duration interval = kTokenRefreshInterval;
    std::chrono::steady_clock::duration call_timeout = kTokenRefreshCallTimeout;
};

struct RefreshActions {
    std::function<void(const std::string& token)> on_success;
    std::function<void()> on_failure;
};

// The actions that record outcomes in the client's shared state: success clears
// `needs_reconnect`, failure sets it.
RefreshActions refresh_actions(std::shared_ptr<RelayShared> shared);

// The task body: sleep, refresh within the call limit, repeat until a refresh fails.
boost::asio::awaitable<void> token_refresh_task(TokenRefreshSettings settings, std::shared_ptr<const RefreshFunction> refresh,
                                                RefreshActions actions);

// Spawns the task on `executor`; the handle aborts it.
std::shared_ptr<TaskHandle> start_token_refresh(const boost::asio::any_io_executor& executor, TokenRefreshSettings settings,
                               std::shared_ptr<const RefreshFunction> refresh, RefreshActions actions);

}  // namespace kestrune::relay
