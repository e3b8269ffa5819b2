#include "relay_core/src/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace kestrune::relay {

namespace {

struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{io.get_executor()};

    Runtime() {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([this] { run_worker(io); }).detach();
        }
    }
};

}  // namespace

void run_worker(boost::asio::io_context& io) {
    while (true) {
        try {
            io.run();
            return;
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended (e.g. by a finalizing interpreter)
        } catch (...) {
            // A handler that throws must not take the worker with it.
        }
    }
}

boost::asio::any_io_executor runtime_executor() {
    // Deliberately never destroyed: its detached workers run until the process ends, and a
    // destructor at exit would race them.
    static Runtime& runtime = *std::make_unique<Runtime>().release();
    return runtime.io.get_executor();
}

}  // namespace kestrune::relay
