/*
 * Runs a loop on one timer: it waits the interval, then races the injected call against the call
 * timeout. A token keeps the loop going; a missing, empty or late token records a failure and ends
 * the task. refresh_actions ties both outcomes to needs_reconnect.
 */
#include "relay_core/src/token_refresh.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

RefreshActions refresh_actions(std::shared_ptr<RelayShared> shared) {
    return RefreshActions{
        [shared](const std::string&) { shared->needs_reconnect.store(false); },
        [shared] { shared->needs_reconnect.store(true); },
    };
}

asio::awaitable<void> token_refresh_task(TokenRefreshSettings settings, std::shared_ptr<const RefreshFunction> refresh,
                                         RefreshActions actions) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (true) {
        // One timer serves both the sleep and the call limit, so it is re-armed before each use.
        timer.expires_after(settings.interval);
        co_await timer.async_wait(asio::use_awaitable);

        asio::awaitable<std::optional<std::string>> call = refresh->call();
        timer.expires_after(settings.call_timeout);
        // Whichever finishes first wins; the other is cancelled.
        auto outcome = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
        std::optional<std::string> token;
        if (outcome.index() == 0) token = std::move(std::get<0>(outcome));
        // An empty token counts as a failure, the same as none at all.
        if (!token || token->empty()) {
            actions.on_failure();
            co_return;
        }
        actions.on_success(*token);
    }
}

std::shared_ptr<TaskHandle> start_token_refresh(const asio::any_io_executor& executor, TokenRefreshSettings settings,
                               std::shared_ptr<const RefreshFunction> refresh, RefreshActions actions) {
    // The handle is shared so that it can be stored through replace_refresh_task and aborted
    // later.
    return std::make_shared<TaskHandle>(TaskHandle::spawn(executor, token_refresh_task(settings, std::move(refresh), std::move(actions))));
}

}  // namespace kestrune::relay
