#include "relay_core/src/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune::relay {

namespace asio = boost::asio;

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::any_io_executor strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion keeps the signal alive as long as the task runs; exceptions end the task.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
    return TaskHandle(std::move(strand), std::move(signal));
}

void TaskHandle::abort() const {
    // The signal belongs to the task's strand: emit it there.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace kestrune::relay
