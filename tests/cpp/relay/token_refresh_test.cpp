// The token-refresh task with an injected refresh function and short intervals.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_core/src/token_refresh.h"

namespace kestrune::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One scripted refresh: the token to hand back (nullopt for none) and how long to wait first.
struct Step {
    std::optional<std::string> token;
    std::chrono::milliseconds delay{0};
};

// steps.at throws if the task makes more calls than there are steps.
struct Script {
    std::vector<Step> steps;
    std::size_t calls = 0;
    std::size_t finished = 0;  // calls whose computation ran to its end
};

// calls is read and incremented before any wait, so it counts calls that started even if the
// coroutine is dropped during its timer. finished grows only after the wait, so calls minus
// finished is the number of abandoned calls.
asio::awaitable<std::optional<std::string>> scripted_refresh(std::shared_ptr<Script> script) {
    const Step step = script->steps.at(script->calls++);
    if (step.delay > 0ms) {
        asio::steady_timer t(co_await asio::this_coro::executor, step.delay);
        co_await t.async_wait(asio::use_awaitable);
    }
    ++script->finished;
    co_return step.token;
}

struct RefreshRun {
    std::shared_ptr<RelayShared> shared = std::make_shared<RelayShared>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    asio::io_context io;

    // The first setting is the wait before each refresh and the second is the limit on one call,
    // as the {10s, 50ms} and {1ms, 30ms} tests show. The lambda shares one Script, so every call
    // advances the same counters.
    std::shared_ptr<TaskHandle> start(TokenRefreshSettings settings = {10ms, 50ms}) {
        auto fn = std::make_shared<const RefreshFunction>(RefreshFunction{[s = script] { return scripted_refresh(s); }});
        return start_token_refresh(io.get_executor(), settings, fn, refresh_actions(shared));
    }
};

TEST(TokenRefresh, FailuresSetNeedsReconnectAndEndTheTask) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool needs_reconnect_after;
        std::size_t calls;
    };
    // A 500 ms step exceeds the 50 ms limit and counts as a failure, like an absent or empty
    // token. calls equal to the steps used shows that nothing runs after a failure.
    const std::vector<Case> cases = {
        {"nothing", {{std::nullopt}}, true, 1},
        {"empty token", {{std::string()}}, true, 1},
        {"outlasts the call limit", {{std::string("late"), 500ms}}, true, 1},
        {"success then failure", {{std::string("t1")}, {std::string("t2")}, {std::nullopt}}, true, 3},
        {"success then slow", {{std::string("t1")}, {std::string("t2"), 500ms}}, true, 2},
    };
    for (const auto& c : cases) {
        RefreshRun run;
        run.script->steps = c.steps;
        // Starts false, so a true afterwards can only come from the task.
        run.shared->needs_reconnect.store(false);
        run.start();
        run.io.run();  // returns once the task has ended
        EXPECT_EQ(run.shared->needs_reconnect.load(), c.needs_reconnect_after) << c.name;
        EXPECT_EQ(run.script->calls, c.calls) << c.name;
    }
}

TEST(TokenRefresh, SlowRefreshIsAbandonedAtTheLimit) {
    RefreshRun run;
    run.script->steps = {{std::string("late"), 2000ms}};
    const auto started = std::chrono::steady_clock::now();
    run.start({1ms, 30ms});
    run.io.run();
    EXPECT_TRUE(run.shared->needs_reconnect.load());
    EXPECT_EQ(run.script->finished, 0u);  // released unfinished
    // Far below the 2000 ms step, so the call was dropped at the 30 ms limit rather than awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(TokenRefresh, SuccessClearsNeedsReconnectAndKeepsGoing) {
    RefreshRun run;
    run.script->steps = {{std::string("a")}, {std::string("b")}, {std::string("c")}, {std::string("d")}};
    run.shared->needs_reconnect.store(true);
    auto handle = run.start({5ms, 50ms});
    // Let two refreshes happen, then abort the sleeping task.
    while (run.script->calls < 2) run.io.run_one();
    EXPECT_FALSE(run.shared->needs_reconnect.load());
    handle->abort();
    run.io.run();
    // One more call may have started before the abort, hence at most three.
    EXPECT_LE(run.script->calls, 3u);
    EXPECT_FALSE(run.shared->needs_reconnect.load());
}

TEST(TokenRefresh, FirstRefreshWaitsOneInterval) {
    RefreshRun run;
    run.script->steps = {{std::nullopt}};
    auto handle = run.start({10s, 50ms});
    // 50 ms is far shorter than the 10 s interval, so no call may have started.
    run.io.run_for(50ms);
    EXPECT_EQ(run.script->calls, 0u);
    handle->abort();
    run.io.run();  // the abort ends the sleeping task at once
    EXPECT_EQ(run.script->calls, 0u);
    EXPECT_FALSE(run.shared->needs_reconnect.load());
}

TEST(TokenRefresh, AbortDuringTheCallStopsIt) {
    RefreshRun run;
    run.script->steps = {{std::string("late"), 5000ms}};
    // With a 10 s limit only the abort can end the 5000 ms call early, which the 2000 ms bound
    // below checks.
    auto handle = run.start({1ms, 10s});
    while (run.script->calls < 1) run.io.run_one();
    handle->abort();
    const auto started = std::chrono::steady_clock::now();
    run.io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_EQ(run.script->finished, 0u);
    EXPECT_FALSE(run.shared->needs_reconnect.load());  // an abort is not a failed refresh
}

}  // namespace
}  // namespace kestrune::relay
