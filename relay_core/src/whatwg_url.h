// An absolute URL read by the WHATWG URL Standard's basic parser, as browsers read it: the
// parts a relay connection needs. Special schemes (ws, wss, http, https, ftp) get their full
// rules; other schemes get theirs with an opaque host. "file" URLs are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

struct WhatwgUrl {
    std::string scheme;                  // lower case
    std::optional<std::string> host;     // serialized; absent for a URL without authority
    std::optional<std::uint16_t> port;   // absent when none was given or it is the default
    std::string path;                    // serialized and percent-encoded
    std::optional<std::string> query;    // percent-encoded, without the '?'
};

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input);

// The request line's target: the path (a lone "/" when empty), then '?' and the query when
// the URL has one.
std::string request_target(const WhatwgUrl& url);

}  // namespace kestrune::relay
