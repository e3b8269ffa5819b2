/*
 * Tests pieces of the event-stream request that need no network: the stream URL built from a base
 * URL and relay id, the check that a device token fits in a header, proxy choice from environment
 * variables read through an injected lookup, and the origin of a URL. Each test runs a table of
 * cases and names the failing case in its message.
 */
#include "relay_core/src/transport/event_stream_request.h"

#include <gtest/gtest.h>

#include <map>

#include "relay_core/src/transport/proxy_env.h"
#include "relay_core/src/transport/url_origin.h"

namespace kestrune::relay {
namespace {

// Only letters, digits, '-', '_' and '~' pass unchanged. '.' is encoded too, so "../x" cannot form
// a dot segment. Multi-byte characters are encoded byte by byte in upper-case hex. An empty id
// leaves an empty segment.
TEST(EventStreamUrl, RelayIdIsPercentEncoded) {
    struct Case {
        const char* relay_id;
        const char* url;
    };
    const Case cases[] = {
        {"dev-1_2~x", "https://h:8443/relay/dev-1_2~x/stream"},
        {"a.b", "https://h:8443/relay/a%2Eb/stream"},
        {"../x", "https://h:8443/relay/%2E%2E%2Fx/stream"},
        {"a b?c#d%", "https://h:8443/relay/a%20b%3Fc%23d%25/stream"},
        {"\xc3\xa9", "https://h:8443/relay/%C3%A9/stream"},
        {"", "https://h:8443/relay//stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_stream_url("https://h:8443", c.relay_id), c.url) << c.relay_id;
}

// Tab, space and bytes above 0x7f pass, as does the empty token. CR, LF, NUL, other bytes below
// 0x20 and DEL fail, all with one fixed message.
TEST(TokenHeaderCheck, RefusesControlBytesButTab) {
    struct Case {
        std::string token;
        bool ok;
    };
    const Case cases[] = {
        {"abc", true},      {"a\tb", true},       {"caf\xc3\xa9", true}, {"", true},
        {"a\nb", false},    {"a\rb", false},      {std::string("a\0b", 3), false},
        {"a\x08", false},   {"a\x1f", false},     {"a\x7f", false},      {"a b~", true},
    };
    for (const auto& c : cases) {
        auto status = check_token_fits_header(c.token);
        EXPECT_EQ(status.ok(), c.ok) << c.token;
        if (!c.ok) {
            EXPECT_EQ(status.error().display(),
                      "client build error: device token holds a character not allowed in a header");
        }
    }
}

// The rows give the order of precedence. A non-empty upper-case name beats its lower-case form. A
// scheme variable beats ALL_PROXY, which otherwise fills both schemes. When REQUEST_METHOD is set,
// both spellings of HTTP_PROXY are ignored, while ALL_PROXY and HTTPS_PROXY still apply.
TEST(ProxyEnv, SchemeVariablesOverrideAllProxyAndUpperCaseWins) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* label;
        Env env;
        ProxySettings want;
    };
    const Case cases[] = {
        {"nothing set", {}, {"", "", ""}},
        {"upper-case HTTP_PROXY is honoured", {{"HTTP_PROXY", "http://p:1"}}, {"http://p:1", "", ""}},
        {"lower-case http_proxy", {{"http_proxy", "http://p:2"}}, {"http://p:2", "", ""}},
        {"upper wins over lower", {{"HTTPS_PROXY", "http://U"}, {"https_proxy", "http://l"}}, {"", "http://U", ""}},
        {"empty upper falls to lower", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l"}}, {"", "http://l", ""}},
        {"ALL_PROXY for both", {{"ALL_PROXY", "socks5h://a:3"}}, {"socks5h://a:3", "socks5h://a:3", ""}},
        {"scheme variable beats ALL_PROXY",
         {{"all_proxy", "http://a"}, {"HTTPS_PROXY", "http://s"}},
         {"http://a", "http://s", ""}},
        {"NO_PROXY kept", {{"NO_PROXY", "localhost,.corp"}, {"no_proxy", "x"}}, {"", "", "localhost,.corp"}},
        {"CGI ignores HTTP_PROXY",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil"}, {"http_proxy", "http://evil"}},
         {"", "", ""}},
        {"CGI keeps ALL_PROXY and HTTPS_PROXY",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil"}, {"ALL_PROXY", "http://a"},
          {"HTTPS_PROXY", "http://s"}},
         {"http://a", "http://s", ""}},
    };
    for (const auto& c : cases) {
        // Returns nullptr for unset names, so a variable set to an empty string is not the same as
        // an unset one.
        auto got = proxy_settings_from_env([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got.http, c.want.http) << c.label;
        EXPECT_EQ(got.https, c.want.https) << c.label;
        EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.label;
        // proxy_for_scheme returns a reference into the settings, checked by address.
        EXPECT_EQ(&proxy_for_scheme(got, "http"), &got.http);
        EXPECT_EQ(&proxy_for_scheme(got, "https"), &got.https);
    }
}

// The host is lower-cased and a missing port becomes 443 for https, so an explicit and an implicit
// 443 compare equal. Scheme, port and host each tell origins apart. An IPv6 host keeps its
// brackets, and an unparsable URL gives an empty result.
TEST(UrlOrigin, SchemeHostAndDefaultPort) {
    auto a = url_origin("https://Relay.Example:443/relay/x/stream");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (UrlOrigin{"https", "relay.example", "443"}));
    EXPECT_EQ(*url_origin("https://relay.example/other"), *a);
    EXPECT_NE(*url_origin("http://relay.example/"), *a);
    EXPECT_NE(*url_origin("https://relay.example:8443/"), *a);
    EXPECT_NE(*url_origin("https://evil.example/"), *a);
    EXPECT_EQ(url_origin("https://[::1]:9/x")->host, "[::1]");
    EXPECT_FALSE(url_origin("not a url"));
}

}  // namespace
}  // namespace kestrune::relay
