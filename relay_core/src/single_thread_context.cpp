#include "relay_core/src/single_thread_context.h"

#include <system_error>
#include <thread>

#include "relay_core/src/runtime.h"

namespace kestrune::relay {

SingleThreadContext::SingleThreadContext(std::shared_ptr<boost::asio::io_context> io)
    : io_(std::move(io)), keep_running_(io_->get_executor()) {}

SingleThreadContext::~SingleThreadContext() { keep_running_.reset(); }

Result<std::unique_ptr<SingleThreadContext>, std::string> SingleThreadContext::start() {
    // A concurrency hint of 1: completions that are ready at once stay on the running thread.
    auto io = std::make_shared<boost::asio::io_context>(1);
    std::unique_ptr<SingleThreadContext> context(new SingleThreadContext(io));
    try {
        std::thread([io = std::move(io)] { run_worker(*io); }).detach();
    } catch (const std::system_error& e) {
        return err(std::string(e.what()));
    }
    return context;
}

}  // namespace kestrune::relay
