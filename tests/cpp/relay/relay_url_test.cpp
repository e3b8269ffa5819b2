// The relay URL as the upgrade's Host header and the fallbacks' base URL see it, and relay_id.
#include <gtest/gtest.h>

#include "relay_core/src/relay_url.h"

namespace kestrune::relay {
namespace {

// Each row feeds one URL to host_header, relay_base_url and parse_relay_url, and the check below
// ties parse success to the presence of a base URL, so all three agree on which URLs are usable.
TEST(RelayUrl, HostHeaderAndBaseUrl) {
    struct Case {
        const char* url;
        const char* host;                 // "" when the URL yields none
        std::optional<std::string> base;  // absent when the URL yields none
        // Checked only when parsing succeeds; rows that fail leave it empty.
        const char* target;
    };
    // The rows trace these rules. A port equal to the scheme's default is dropped (443 for wss, 80
    // for ws), but ws with 443 keeps it. The base URL is https in every row. Scheme and host are
    // lower-cased while the path keeps its case. Backslashes act as slashes, tabs and newlines are
    // removed, and spaces are percent-encoded. Port 65536, text without a scheme, an empty
    // authority and an opaque URL yield nothing.
    const Case cases[] = {
        {"wss://relay.example:8443/tunnel", "relay.example:8443", "https://relay.example:8443", "/tunnel"},
        {"wss://relay.example:443/t", "relay.example", "https://relay.example", "/t"},
        {"ws://relay.example:443/t", "relay.example:443", "https://relay.example:443", "/t"},
        {"ws://relay.example:80", "relay.example", "https://relay.example", "/"},
        {"wss://[::1]:9000/x?y=1", "[::1]:9000", "https://[::1]:9000", "/x?y=1"},
        {"wss://[0:0:0:0:0:0:0:1]/", "[::1]", "https://[::1]", "/"},
        {"WSS://Relay.EXAMPLE/Path", "relay.example", "https://relay.example", "/Path"},
        {"  wss://relay.example/a\tb\n  ", "relay.example", "https://relay.example", "/ab"},
        {"wss://user:pw@relay.example:1/", "relay.example:1", "https://relay.example:1", "/"},
        {"https://relay.example:8443/", "relay.example:8443", "https://relay.example:8443", "/"},
        {"wss://relay.example:65536/", "", std::nullopt, ""},
        {"not a url", "", std::nullopt, ""},
        {"relay.example", "", std::nullopt, ""},
        {"wss:///no-authority-slashes\\p", "no-authority-slashes", "https://no-authority-slashes", "/p"},
        {"ws:\\\\127.1:80\\a b", "127.0.0.1", "https://127.0.0.1", "/a%20b"},
        {"https:0x7f.1:8443", "127.0.0.1:8443", "https://127.0.0.1:8443", "/"},
        {"wss://B\xc3\xbc" "cher.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example", "/"},
        // Capital sharp s (U+1E9E) is small sharp s (U+00DF), not "ss".
        {"wss://\xe1\xba\x9e.example/", "xn--zca.example", "https://xn--zca.example", "/"},
        {"wss://STRA\xe1\xba\x9e" "E.example:1/", "xn--strae-oqa.example:1", "https://xn--strae-oqa.example:1", "/"},
        {"wss://", "", std::nullopt, ""},
        {"foo:opaque", "", std::nullopt, ""},
        {"", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_header(c.url), c.host) << c.url;
        EXPECT_EQ(relay_base_url(c.url), c.base) << c.url;
        auto parsed = parse_relay_url(c.url);
        // A URL that gives no base URL must also fail to parse, and the reverse.
        EXPECT_EQ(parsed.has_value(), c.base.has_value()) << c.url;
        if (parsed) {
            EXPECT_EQ(parsed->target, c.target) << c.url;
        }
    }
}

// Unlike host_header, connect_host gives the bare host: no brackets, no port, lower-cased.
TEST(RelayUrl, ConnectHostDropsIpv6Brackets) {
    EXPECT_EQ(connect_host(*parse_relay_url("wss://[::1]:9/")), "::1");
    EXPECT_EQ(connect_host(*parse_relay_url("wss://Relay.Example/")), "relay.example");
}

// relay_id counts characters, not bytes. Twenty two-byte characters give sixteen characters, which
// is 32 bytes. A four-byte character plus "abc" is four characters, so it is kept whole.
TEST(RelayId, FirstSixteenCharacters) {
    EXPECT_EQ(relay_id(""), "");
    EXPECT_EQ(relay_id("short"), "short");
    EXPECT_EQ(relay_id("0123456789abcdefXYZ"), "0123456789abcdef");
    std::string two_byte;
    for (int i = 0; i < 20; ++i) two_byte += "\xc3\xa9";  // é
    EXPECT_EQ(relay_id(two_byte), two_byte.substr(0, 32));
    EXPECT_EQ(relay_id("\xf0\x9f\x98\x80" "abc"), "\xf0\x9f\x98\x80" "abc");  // a 4-byte character counts once
}

}  // namespace
}  // namespace kestrune::relay
