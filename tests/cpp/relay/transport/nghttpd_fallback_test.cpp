// The fallbacks against a real HTTP/2 server (nghttpd from nghttp2-server) on loopback over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "relay_core/src/relay_url.h"
#include "relay_core/src/transport/event_stream_transport.h"
#include "relay_core/src/transport/test_trust_hook.h"
#include "tests/cpp/relay/transport/loopback_tls.h"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// The HTTP/1.1 case below checks in the server log that kHttp1 offers only http/1.1.
constexpr auto kHttp2 = HttpProtocol::Http2PriorKnowledge;
constexpr auto kHttp1 = HttpProtocol::Http11Only;

// The token's first sixteen characters name the stream file the server serves.
constexpr const char* kToken = "device-0001-secr|rest-of-the-token";
// Equals relay_id(kToken), the token's first sixteen characters, so the file written in SetUp sits
// at the path the client requests.
constexpr const char* kRelayId = "device-0001-secr";

class NghttpdFallback : public ::testing::Test {
protected:
    // The test is skipped when nghttpd is not on PATH. The docroot lives in the certificate
    // folder, so it is removed with it. In the stream body, each data line carries one frame in
    // hex, in either case ("0a0B" gives 0x0a 0x0b). The comment line and the event line carry
    // none, and an empty data line gives an empty frame.
    void SetUp() override {
        if (std::system("command -v nghttpd >/dev/null") != 0) GTEST_SKIP() << "nghttpd (nghttp2-server) is missing";
        docroot_ = certs_.dir / "www";
        fs::create_directories(docroot_ / "relay" / kRelayId);
        std::ofstream(docroot_ / "relay" / kRelayId / "stream", std::ios::binary)
            << ": hello\n\ndata: 0a0B\n\nevent: x\ndata: 01\ndata: zz\ndata: 02\n\ndata: \n\ndata: ff";
        port_ = test::free_loopback_port();
        // The server's output, which the tests search for ALPN offers and request headers, goes to
        // the log in the certificate folder.
        server_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"nghttpd", "-v", "-a", "127.0.0.1", "-d", docroot_.string(),
                                     std::to_string(port_), certs_.key_pem.string(), certs_.cert_pem.string()},
            log_path());
        test::wait_for_port(port_);
        // Trust is added only after the server accepts. TearDown removes it, so later tests start
        // without the test CA.
        testing::add_trusted_test_root(certs_.ca());
    }
    void TearDown() override { testing::clear_trusted_test_roots(); }

    fs::path log_path() const { return certs_.dir / "nghttpd.log"; }
    std::string server_log() const { return test::read_file(log_path()); }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The same URL serves as relay URL and base URL; the relay id is derived from the token, as
    // the client derives it.
    FallbackTarget target(std::string token) const {
        return FallbackTarget{base_url(), base_url(), token, relay_id(token)};
    }

    // Members are destroyed in reverse order, so the server is killed before its certificate
    // folder is removed.
    test::TestCertificates certs_;
    fs::path docroot_;
    int port_ = 0;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(NghttpdFallback, Http2StreamDeliversFramesAndEndsWithTheBody) {
    auto transport = open_event_stream(kHttp2, target(kToken));
    ASSERT_TRUE(transport.ok()) << transport.error().display();
    auto& record = *transport.value();
    EXPECT_EQ(record.base_url, base_url());
    EXPECT_EQ(record.relay_id, kRelayId);
    EXPECT_EQ(record.http_client->protocol, HttpProtocol::Http2PriorKnowledge);

    std::promise<void> ended;
    record.reader->when_ended([&] { ended.set_value(); });

    std::vector<Frame> frames;
    Frame frame;
    while (record.frame_rx.receive_for(5s, frame) == FrameReceiver::Status::Received) frames.push_back(frame);
    // The unterminated last event never becomes a frame; the bad line is skipped.
    EXPECT_EQ(frames, (std::vector<Frame>{{0x0a, 0x0b}, {0x01}, {0x02}, {}}));
    // The callback is registered before reading starts, so an end that comes while frames are
    // drained still sets the promise.
    EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready) << "the end of the body ends the reader";
    EXPECT_TRUE(record.reader->ended());

    const std::string log = server_log();
    // The log shows that only h2 was offered, that the relay id is in the path, that the whole
    // token is sent as a bearer token, and that the event-stream headers are present.
    EXPECT_NE(log.find("[ALPN] client offers:\n * h2\nSSL/TLS"), std::string::npos) << log;
    EXPECT_NE(log.find(":path: /relay/device-0001-secr/stream"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("authorization: Bearer ") + kToken), std::string::npos) << log;
    EXPECT_NE(log.find("accept: text/event-stream"), std::string::npos) << log;
    EXPECT_NE(log.find("cache-control: no-cache"), std::string::npos) << log;
}

TEST_F(NghttpdFallback, HeadOutcomesBecomeTransportErrors) {
    struct Case {
        const char* label;
        std::function<TransportOutcome()> attempt;
        std::string display_prefix;
    };
    // Each case must fail with a message starting with its prefix. The HTTP/1.1 case gives only
    // the common prefix, since the rest comes from the failed handshake. Both protocols use the
    // "chunked stream closed" label.
    const Case cases[] = {
        {"missing stream is a 404",
         [&] { return open_event_stream(kHttp2, target("nobody-here")); },
         "chunked stream closed: HTTP status 404"},
        {"HTTP/1.1 client offers only http/1.1 to an HTTP/2-only server",
         [&] { return open_event_stream(kHttp1, target(kToken)); }, "chunked stream closed: "},
        {"no base URL",
         [&] { return open_event_stream(kHttp2, FallbackTarget{"not a url", std::nullopt, kToken, kRelayId}); },
         "client build error: cannot parse relay URL: not a url"},
        {"token with a line break",
         [&] { return open_event_stream(kHttp1, target("device-0001-secr\nX")); },
         "client build error: device token holds a character not allowed in a header"},
    };
    for (const auto& c : cases) {
        auto outcome = c.attempt();
        ASSERT_FALSE(outcome.ok()) << c.label;
        EXPECT_TRUE(outcome.error().display().starts_with(c.display_prefix))
            << c.label << ": " << outcome.error().display();
    }
    // Confirms that the kHttp1 attempt reached the server with an offer of http/1.1 alone.
    EXPECT_NE(server_log().find("[ALPN] client offers:\n * http/1.1\n"), std::string::npos) << server_log();
}

TEST_F(NghttpdFallback, OnlyTheBuiltInRootsAndTestRootsAreTrusted) {
    // Removes the root SetUp added, so only built-in roots remain. The variables are unset right
    // after the call, so they cannot affect later tests.
    testing::clear_trusted_test_roots();
    // The machine's certificate variables do not widen what the fallbacks trust.
    setenv("SSL_CERT_FILE", certs_.ca_pem.c_str(), 1);
    setenv("SSL_CERT_DIR", certs_.dir.c_str(), 1);
    setenv("CURL_CA_BUNDLE", certs_.ca_pem.c_str(), 1);
    auto outcome = open_event_stream(kHttp2, target(kToken));
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    unsetenv("CURL_CA_BUNDLE");
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().display().find("certificate"), std::string::npos) << outcome.error().display();
}

TEST_F(NghttpdFallback, DroppingTheRecordStopsAReaderWaitingOnAFullChannel) {
    // 200 frames: the reader fills the 64 places of the channel and waits.
    {
        std::ofstream out(docroot_ / "relay" / kRelayId / "stream", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 200; ++i) out << "data: 01\n\n";
    }
    auto transport = open_event_stream(kHttp2, target(kToken));
    ASSERT_TRUE(transport.ok()) << transport.error().display();
    auto reader = transport.value()->reader;
    bool ended_by_itself = false;
    reader->when_ended([&] { ended_by_itself = true; });
    // Waits up to about one second for the channel to reach capacity.
    for (int i = 0; i < 100 && transport.value()->frame_rx.queued() < SSE_CHANNEL_CAPACITY; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(transport.value()->frame_rx.queued(), SSE_CHANNEL_CAPACITY);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(reader->ended()) << "a full channel makes the reader wait, not end";
    // reader holds its own copy, so it outlives the dropped record and can still be asked whether
    // it ended.
    transport.value().reset();
    for (int i = 0; i < 200 && !reader->ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reader->ended());
    EXPECT_FALSE(ended_by_itself) << "a stopped reader does not report an end of its own";
}

// Port 0 lets the kernel choose. The 10 to 12 s window checks that the ten-second limit, and not
// some other timeout, ended the attempt.
TEST(SilentServer, NoResponseHeadWithinTenSeconds) {
    // A listener that never accepts: the TCP handshake completes in the backlog, TLS never does.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const auto started = std::chrono::steady_clock::now();
    // A short token that fits in a header, so the failure can only come from the silent server.
    auto outcome = open_event_stream(kHttp1, FallbackTarget{base, base, "tok", "tok"});
    const auto waited = std::chrono::steady_clock::now() - started;
    close(fd);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().display(), "chunked stream closed: no response head within 10 s");
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 12s);
}

}  // namespace
}  // namespace kestrune::relay
