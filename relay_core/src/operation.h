// A relay operation (connect or disconnect) running on the asynchronous runtime: its outcome
// is delivered once, unless it was cancelled first; cancelling stops it where it waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/result.h"
#include "relay_core/src/operation_result.h"

namespace kestrune::relay {

// Shared between the running operation and whoever may cancel it.
class OperationControl {
public:
    bool cancelled() const;
    // What cancelling must do besides stopping timers: e.g. shut the socket the operation is
    // waiting on. Runs at once when the operation is already cancelled. Must be thread-safe.
    void on_cancel(std::function<void()> action);
    void cancel();

private:
    friend class OperationHandle;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> action_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

using OperationBody = std::function<boost::asio::awaitable<Status<std::string>>(std::shared_ptr<OperationControl>)>;

class OperationHandle {
public:
    // Spawns `body` on a new strand of `executor`; `done` gets the outcome (on a runtime thread)
    // unless the operation was cancelled.
    static OperationHandle start(const boost::asio::any_io_executor& executor, const OperationBody& body,
                                 std::function<void(OperationResult)> done);
    void cancel() const { control_->cancel(); }

private:
    explicit OperationHandle(std::shared_ptr<OperationControl> control) : control_(std::move(control)) {}
    std::shared_ptr<OperationControl> control_;
};

}  // namespace kestrune::relay
