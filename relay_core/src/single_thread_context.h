// An execution context of its own for one connection: a single-threaded io_context and the
// thread that runs it. Everything the connection does (its reads above all) completes on that
// one thread, so a busy stream is read without handing each frame to another thread.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.h"

namespace kestrune::relay {

class SingleThreadContext {
public:
    // Starts the thread; fails with the system's text when no thread can be started.
    static Result<std::unique_ptr<SingleThreadContext>, std::string> start();

    // Lets the thread end once the work left on the context is done. Objects that use the
    // context must be destroyed before it (declare it first).
    ~SingleThreadContext();
    SingleThreadContext(const SingleThreadContext&) = delete;
    SingleThreadContext& operator=(const SingleThreadContext&) = delete;

    boost::asio::any_io_executor executor() const { return io_->get_executor(); }

private:
    explicit SingleThreadContext(std::shared_ptr<boost::asio::io_context> io);

    // Shared with the thread, which releases it only after its last handler has run.
    std::shared_ptr<boost::asio::io_context> io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
};

}  // namespace kestrune::relay
