// Percent-encoding of URL parts by the WHATWG URL rules: which bytes each part escapes, and the
// decoding that host parsing starts with.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::relay {

// Each set escapes the C0 controls and every byte of a non-ASCII character, plus its own
// ASCII characters.
enum class PercentEncodeSet {
    C0Control,     // opaque hosts and opaque paths
    Query,         // queries of non-special URLs: also space " # < >
    SpecialQuery,  // queries of ws, wss, http, https, ftp: also '
    Path,          // path segments: the query set plus ? ^ ` { }
};

// Appends `bytes` to `out`, each byte of the set written as %XX (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view bytes, PercentEncodeSet set);

// %XX sequences decoded; a % not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestrune::relay
