// libFuzzer target for the relay client's reading of URLs and its caller's texts: the relay URL
// (URL parser, hosts, IP addresses, percent-encoding), a redirect's Location resolved against
// the fallback's URL, the device token's relay id and header check, and the hex key text.
// Nothing may crash, and a parsed URL's serialization must parse again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay_core/src/header_value.h"
#include "relay_core/src/hex.h"
#include "relay_core/src/relay_url.h"
#include "relay_core/src/transport/url_origin.h"
#include "relay_core/src/whatwg_url.h"

namespace {

using namespace kestrune::relay;

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

bool printable_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return !text.empty();
}

// The URL written back as text, by the URL serializer's rules (a path that would read as an
// authority gets "/." in front).
std::string serialize(const WhatwgUrl& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//" + *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    } else if (url.path.starts_with("//")) {
        out += "/.";
    }
    out += url.path;
    if (url.query) out += "?" + *url.query;
    return out;
}

void check_url(std::string_view text) {
    const auto url = parse_whatwg_url(text);
    if (url) {
        const std::string once = serialize(*url);
        const auto again = parse_whatwg_url(once);
        if (!again) fail("a serialized URL does not parse", text);
        if (serialize(*again) != once) fail("a serialized URL parses to another URL", text);
    }
    const auto relay = parse_relay_url(text);
    if (relay.has_value() != (url && url->host && !url->host->empty())) fail("relay URL disagrees", text);
    if (relay) {
        const std::string host = connect_host(*relay);
        if (host.empty() || relay->target.empty() || relay->target.front() != '/') fail("relay URL parts", text);
        // The host and the target go into the upgrade's request line and headers as they are.
        if (!printable_ascii(host_header(text))) fail("the Host header is not printable ASCII", text);
        if (!printable_ascii(relay->target)) fail("the request target is not printable ASCII", text);
        if (!relay_base_url(text)) fail("a relay URL without a base URL", text);
    }
}

void check_redirect(const std::string& location) {
    if (auto target = resolve_url("https://relay.example.com/v1/events?relay=abc", location)) {
        (void)url_origin(*target);
    }
}

void check_token(std::string_view text) {
    const std::string id = relay_id(text);
    if (!text.starts_with(id)) fail("relay id is no prefix of the token", text);
    (void)header_value_allowed(text);
}

void check_hex(std::string_view text) {
    auto bytes = decode_hex(text);
    if (!bytes) return;
    if (bytes->size() * 2 != text.size()) fail("decoded hex has the wrong length", text);
    auto round = decode_hex(encode_hex(*bytes));
    if (!round || *round != *bytes) fail("hex does not survive encoding", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_url(text);
    check_redirect(std::string(text));
    check_token(text);
    check_hex(text);
    return 0;
}
