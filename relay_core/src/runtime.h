// The one process-wide asynchronous runtime of the relay client.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace kestrune::relay {

// Its worker threads start on the first call, never at import, and live as long as the
// process.
boost::asio::any_io_executor runtime_executor();

}  // namespace kestrune::relay
