// A handle on a task spawned on the asynchronous runtime: dropping it detaches the task,
// abort() stops it at its next suspension point.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace kestrune::relay {

class TaskHandle {
public:
    // Spawns `task` on a strand of `executor`, abortable through the handle.
    static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

    // Thread-safe; does nothing once the task has ended.
    void abort() const;

private:
    TaskHandle(boost::asio::any_io_executor strand, std::shared_ptr<boost::asio::cancellation_signal> signal)
        : strand_(std::move(strand)), signal_(std::move(signal)) {}
    boost::asio::any_io_executor strand_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

}  // namespace kestrune::relay
