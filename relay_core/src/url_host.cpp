/*
 * Turns a URL's host text into its serialized form, or nullopt when it is no valid host. Bracketed
 * text goes to the IPv6 parser, opaque hosts to percent-encoding, and other text through
 * percent-decoding and domain_to_ascii, then to the IPv4 parser when it ends in a number.
 * domain_to_ascii lowers plain ASCII names itself and hands the rest to one ICU UTS #46 object
 * opened on first use.
 */
#include "relay_core/src/url_host.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <memory>

#include "relay_core/src/url_ip_address.h"
#include "relay_core/src/url_percent_encode.h"

namespace kestrune::relay {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbidden_host_code_point(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
           std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Domains also refuse every C0 control, '%' and DEL; the check runs after decoding and ToASCII, so
// a host written "a%25b" is refused.
bool forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

struct UidnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 ToASCII as browsers run it: non-transitional, bidi and joiner checks on, and neither
// the STD3 rules, nor the hyphen rules, nor the DNS length limits.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
    static const std::unique_ptr<UIDNA, UidnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    // If ICU could not open the object, every call fails. The size cap keeps domain.size() * 4 +
    // 64 within int32_t.
    if (!idna || domain.size() > 0x7FFFFFF) return std::nullopt;
    // Errors raised only by the STD3, hyphen and length rules; any other flag in info.errors fails
    // the name.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    while (true) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // ICU reports the length it needs; grow to that plus one and run again.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool has_ace_label(std::string_view domain) {
    for (std::size_t start = 0; start <= domain.size();) {
        // With no dot left, find gives npos and substr takes the rest; a trailing dot yields an
        // empty last label, after which start passes the end.
        const std::string_view label = domain.substr(start, domain.find('.', start) - start);
        // An xn-- label, in any case, must go through ICU so its Punycode is checked rather than
        // just lowered.
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-') {
            return true;
        }
        start += label.size() + 1;
    }
    return false;
}

// Unicode 15.1 maps capital sharp s (U+1E9E) to small sharp s (U+00DF), as browsers do; older
// ICU tables map it to "ss", which names another host. UTF-8 is self-synchronising, so its three
// bytes never occur inside another character's encoding.
std::string map_capital_sharp_s(std::string domain) {
    constexpr std::string_view kCapital = "\xE1\xBA\x9E", kSmall = "\xC3\x9F";
    for (std::size_t at = domain.find(kCapital); at != std::string::npos; at = domain.find(kCapital, at)) {
        domain.replace(at, kCapital.size(), kSmall);
        at += kSmall.size();
    }
    return domain;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    if (is_ascii(domain) && !has_ace_label(domain)) {
        // What UTS #46 would give for such a name: the name in lower case.
        std::string lowered;
        for (char c : domain) lowered.push_back(ascii_lower(c));
        return lowered;
    }
    return uts46_to_ascii(map_capital_sharp_s(domain));
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (forbidden_host_code_point(c)) return std::nullopt;
    }
    std::string out;
    // Printable ASCII, '%' included, is kept; C0 controls, DEL and non-ASCII bytes are
    // percent-encoded.
    append_percent_encoded(out, input, PercentEncodeSet::C0Control);
    return out;
}

}  // namespace

std::optional<std::string> parse_url_host(std::string_view input, bool opaque) {
    // Brackets mean IPv6 even for opaque hosts; a lone "[" fails the size check.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6_host(input.substr(1, input.size() - 2));
    }
    // An empty opaque host gives the empty string; an empty domain fails.
    if (opaque) return parse_opaque_host(input);
    if (input.empty()) return std::nullopt;
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii) {
        if (forbidden_domain_code_point(c)) return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4_host(*ascii);
    return ascii;
}

}  // namespace kestrune::relay
