// A WebSocket link aborted before it opens never opens: nothing reaches the server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "relay_core/src/ws_link.h"

namespace kestrune::relay {
namespace {

namespace asio = boost::asio;

TEST(WsLink, AbortBeforeOpenKeepsItShut) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    bool accepted = false;
    listener.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket) { accepted = !ec; });

    auto link = make_ws_link("ws://127.0.0.1:" + std::to_string(port) + "/", "token");
    ASSERT_TRUE(link.ok());
    (*link)->abort();  // as a cancel that comes before the attempt's first step
    auto failure = asio::co_spawn(io, (*link)->open("token", std::chrono::seconds(5)), asio::use_future);
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_EQ(failure.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(failure.get().has_value());  // an error text: the link did not open
    EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace kestrune::relay
