// The client's shared state: which connection is current, and who may clear `connected`.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "relay_core/src/connection.h"
#include "relay_core/src/relay_shared.h"

namespace kestrune::relay {
namespace {

class FakeConnection : public Connection {
public:
    boost::asio::awaitable<void> close() override { co_return; }
    void abort() override { ++aborted; }
    int aborted = 0;
};

TEST(RelayShared, OnlyTheCurrentConnectionClearsConnected) {
    RelayShared shared;
    auto first = std::make_shared<FakeConnection>();
    auto second = std::make_shared<FakeConnection>();
    const auto g1 = shared.new_generation();
    const auto g2 = shared.new_generation();
    EXPECT_NE(g1, g2);

    EXPECT_EQ(shared.install(g1, first), nullptr);
    EXPECT_TRUE(shared.connected.load());
    EXPECT_EQ(shared.install(g2, second), first);  // handed back for closing

    shared.connection_ended(g1);  // the old connection ends late
    EXPECT_TRUE(shared.connected.load());
    shared.connection_ended(g2);
    EXPECT_FALSE(shared.connected.load());
}

TEST(RelayShared, TakenConnectionStillClearsConnectedUntilANewerOneIsInstalled) {
    RelayShared shared;
    auto conn = std::make_shared<FakeConnection>();
    const auto g = shared.new_generation();
    shared.install(g, conn);
    EXPECT_EQ(shared.take_connection(), conn);
    EXPECT_EQ(shared.take_connection(), nullptr);
    // A disconnect that stopped before clearing the flag: the taken connection's end does it.
    shared.connection_ended(g);
    EXPECT_FALSE(shared.connected.load());

    shared.install(g, conn);
    shared.take_connection();
    const auto newer = shared.new_generation();
    shared.install(newer, std::make_shared<FakeConnection>());  // a connect that raced the disconnect
    shared.connection_ended(g);
    EXPECT_TRUE(shared.connected.load());
}

TEST(RelayShared, InitialStateAndLabels) {
    RelayShared shared;
    EXPECT_EQ(shared.transport_kind(), TransportKind::Wss);
    EXPECT_FALSE(shared.connected_at().has_value());
    EXPECT_FALSE(shared.is_noise_encrypted());
    EXPECT_EQ(transport_label(TransportKind::Wss), "wss");
    EXPECT_EQ(transport_label(TransportKind::Http2Sse), "http2-sse");
    EXPECT_EQ(transport_label(TransportKind::Http1Chunked), "http1-chunked");
    shared.store_noise_transport({});
    EXPECT_TRUE(shared.is_noise_encrypted());
    shared.clear_noise_transport();
    EXPECT_FALSE(shared.is_noise_encrypted());
}

}  // namespace
}  // namespace kestrune::relay
