// A live transport that the client holds until the next successful connect or a disconnect.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kestrune::relay {

class Connection {
public:
    virtual ~Connection() = default;
    // Ends the connection the way disconnect does and completes once it is down (bounded in
    // time). Callable from any executor.
    virtual boost::asio::awaitable<void> close() = 0;
    // Drops the connection at once, without a goodbye. Thread-safe; does not wait.
    virtual void abort() = 0;
};

}  // namespace kestrune::relay
