#include "relay_core/src/operation.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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
        action = std::move(action_);
    }
    if (action) action();
    // Timers and other waits of the operation itself end through asio's cancellation.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

OperationHandle OperationHandle::start(const asio::any_io_executor& executor, const OperationBody& body,
                                       std::function<void(OperationResult)> done) {
    auto control = std::make_shared<OperationControl>();
    control->strand_ = asio::make_strand(executor);
    control->signal_ = std::make_shared<asio::cancellation_signal>();
    auto completion = [control, signal = control->signal_, done = std::move(done)](std::exception_ptr panic,
                                                                                    Status<std::string> status) {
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
    asio::co_spawn(control->strand_, body(control),
                   asio::bind_cancellation_slot(control->signal_->slot(), std::move(completion)));
    return OperationHandle(std::move(control));
}

}  // namespace kestrune::relay
