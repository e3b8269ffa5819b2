/*
 * Turns an absolute URL string into a WhatwgUrl with no base URL, so relative input fails. It
 * rejects invalid UTF-8, trims the input and strips tabs and line breaks, then reads and
 * lower-cases the scheme. Next it drops the fragment and splits the query at the first '?'.
 * Special schemes, or any scheme followed by "//", then get an authority, whose host goes to
 * parse_url_host and whose port goes to parse_port. The path is either opaque, or split into
 * segments with dot segments resolved, and the query is escaped with the set for its scheme;
 * request_target joins path and query back together.
 */
#include "relay_core/src/whatwg_url.h"

#include <vector>

#include "common/utf8.h"
#include "relay_core/src/url_host.h"
#include "relay_core/src/url_percent_encode.h"

namespace kestrune::relay {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" counts as special here for slashes and authority, even though parse_whatwg_url refuses it
// later.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Leading and trailing C0 controls and spaces go, and every tab and line break.
std::string preprocess(std::string_view input) {
    // The cast keeps UTF-8 bytes at 0x80 or above from being trimmed: as a signed char they would
    // be negative and so compare at most 0x20.
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only `a` is lowered, so `b` must already be lower case; every caller passes a literal
        // such as "%2e".
        if (ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

// The segment has already been percent-encoded, but the Path set leaves '%' and '.' alone, so
// "%2E" still matches here.
bool single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Reads a port: decimal digits only, at most 65535; the scheme's default gives no port.
bool parse_port(std::string_view digits, std::string_view scheme, std::optional<std::uint16_t>& port) {
    if (digits.empty()) return true;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;
        // Checking after every digit keeps `value` within 65535*10+9, so it cannot overflow;
        // "65536" fails at its last digit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    if (default_port(scheme) != value) port = static_cast<std::uint16_t>(value);
    return true;
}

// Host and port from the authority (the user information already removed).
bool parse_host_and_port(std::string_view authority, bool special, WhatwgUrl& url) {
    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    // A colon inside brackets belongs to an IPv6 literal, so "[::1]:8080" splits at the colon
    // after ']'.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        if (authority[i] == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return false;
    url.host = parse_url_host(host_text, !special);
    if (!url.host) return false;
    if (colon == std::string_view::npos) return true;
    // `url.scheme` is already set, so parse_port can drop that scheme's default port.
    return parse_port(authority.substr(colon + 1), url.scheme, url.port);
}

// The path up to '?' or '#': segments percent-encoded, "." and ".." resolved.
std::vector<std::string> parse_path(std::string_view text, bool special) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && !(special && text[end] == '\\')) ++end;
        const bool last = end == text.size();
        std::string segment;
        append_percent_encoded(segment, text.substr(start, end - start), PercentEncodeSet::Path);
        // Given "a/b/..", the ".." pops "b" and, being last, pushes an empty segment, so the path
        // serializes as "/a/".
        if (double_dot_segment(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot_segment(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(std::move(segment));
        }
        // The loop always emits at least one segment, so empty text yields [""], which serializes
        // as "/".
        if (last) return segments;
        start = end + 1;
    }
}

std::string serialize_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const std::string& segment : segments) out += "/" + segment;
    return out;
}

}  // namespace

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view raw) {
    // UTF-8 is checked on the raw input, before any trimming.
    if (!is_valid_utf8(raw)) return std::nullopt;
    const std::string input = preprocess(raw);
    std::string_view rest = input;

    // The scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
    if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
    WhatwgUrl url;
    std::size_t colon = 0;
    while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                   rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
        url.scheme.push_back(ascii_lower(rest[colon]));
        ++colon;
    }
    // "1http:" already failed the first letter test; input with no ':' after the scheme characters
    // fails here.
    if (colon == rest.size() || rest[colon] != ':') return std::nullopt;  // no scheme, and no base URL
    rest.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme);
    if (url.scheme == "file") return std::nullopt;

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    const std::size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    const std::size_t question = rest.find('?');
    std::string_view before_query = rest.substr(0, question);

    bool has_authority = false;
    if (special) {
        // Any number of slashes or backslashes, even none, leads to the authority.
        while (!before_query.empty() && is_slash(before_query.front())) before_query.remove_prefix(1);
        has_authority = true;
    } else if (before_query.substr(0, 2) == "//") {
        before_query.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < before_query.size() && !is_slash(before_query[end])) ++end;
        std::string_view authority = before_query.substr(0, end);
        before_query.remove_prefix(end);
        // rfind makes the last '@' end the user information: "a@b@host" gives "host".
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            authority.remove_prefix(at + 1);  // the user information is not kept
            if (authority.empty()) return std::nullopt;
        }
        if (!parse_host_and_port(authority, special, url)) return std::nullopt;
    }

    if (!has_authority && !before_query.empty() && before_query.front() != '/') {
        // An opaque path. A space that ends it (before '?' or '#': the input's own trailing
        // spaces are trimmed) is escaped, so that it cannot be lost as trailing.
        const bool space_ends_it = before_query.back() == ' ';
        if (space_ends_it) before_query.remove_suffix(1);
        append_percent_encoded(url.path, before_query, PercentEncodeSet::C0Control);
        if (space_ends_it) url.path += "%20";
    } else if (special || !before_query.empty()) {
        if (!before_query.empty()) before_query.remove_prefix(1);  // the slash that starts the path
        url.path = serialize_path(parse_path(before_query, special));
    }

    if (question != std::string_view::npos) {
        url.query.emplace();
        // A lone "?" still gives a present, empty query.
        append_percent_encoded(*url.query, rest.substr(question + 1),
                               special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
    }
    return url;
}

std::string request_target(const WhatwgUrl& url) {
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.query) target += "?" + *url.query;
    return target;
}

}  // namespace kestrune::relay
