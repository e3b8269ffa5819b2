// The one process-wide asynchronous runtime of the relay client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrune::relay {

// Its worker threads start on the first call, never at import, and live as long as the
// process.
boost::asio::any_io_executor runtime_executor();

// The body of a worker thread: runs `io` until it has no work left; a handler that throws
// does not end the thread.
void run_worker(boost::asio::io_context& io);

}  // namespace kestrune::relay
