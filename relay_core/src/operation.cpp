/*
 * Implements the cancel-once control and the spawning of an operation body on the runtime.
 * cancel() sets the flag and runs the registered action at most once, and an action registered
 * after the cancel runs at once. start() hands the body its control and routes the outcome through
 * a completion that stays silent once the control is cancelled.
 */
#include "relay_core/src/operation.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune::relay {

namespace asio = boost::asio;

bool OperationControl::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void OperationControl::on_cancel(std::function<void()> action) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
        // The mutex is not recursive, so it is released first; the action may then call
        // cancelled() or cancel() without deadlocking.
        lock.unlock();
        action();
        return;
    }
    action_ = std::move(action);
}

void OperationControl::cancel() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // The action is moved out and run after the lock is dropped, so a slow or re-entrant
        // action never runs under the mutex.
        action = std::move(action_);
    }
    if (action) action();
}

OperationHandle OperationHandle::start(const asio::any_io_executor& executor, const OperationBody& body,
                                       std::function<void(OperationResult)> done) {
    auto control = std::make_shared<OperationControl>();
    auto completion = [control, done = std::move(done)](std::exception_ptr panic, Status<std::string> status) {
        // A cancelled operation reports nothing, so `done` is never called, even when the body had
        // already finished.
        if (control->cancelled()) return;
        OperationResult result;
        if (panic) {
            result.kind = OperationResult::Kind::Panicked;
            try {
                std::rethrow_exception(panic);
            } catch (const std::exception& e) {
                result.message = e.what();
            } catch (...) {
                result.message = "unknown failure in a relay operation";
            }
        } else if (!status.ok()) {
            result.kind = OperationResult::Kind::Failed;
            result.message = status.error();
        }
        done(std::move(result));
    };
    // Each operation gets its own strand, so the steps of one body never run at the same time.
    asio::co_spawn(asio::make_strand(executor), body(control), std::move(completion));
    return OperationHandle(std::move(control));
}

}  // namespace kestrune::relay
