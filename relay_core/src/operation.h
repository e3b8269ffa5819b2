// A relay operation (connect or disconnect) running on the asynchronous runtime: its outcome
// is delivered once, unless it was cancelled first; cancelling stops it where it waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_core/src/operation_result.h"

namespace kestrune::relay {

// Shared between the running operation and whoever may cancel it. Cancelling runs the action
// that the operation registered for the wait it is in (e.g. shutting the socket it reads), and
// the operation, woken by that, sees cancelled() and stops without touching the client's state.
// (Asio's own cancellation is not used here: in Boost 1.81 a cancellation forwarded into
// work spawned on another strand can reach a frame that has just ended.)
class OperationControl {
public:
    bool cancelled() const;
    // Replaces the action; runs it at once when the operation is already cancelled. It must be
    // thread-safe and must not wait.
    void on_cancel(std::function<void()> action);
    void cancel();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> action_;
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
