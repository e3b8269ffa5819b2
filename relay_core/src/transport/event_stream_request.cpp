/*
 * Builds the pieces of the event-stream request: the stream URL, whose relay id is percent-encoded
 * as a single path segment, and a check that the device token can be sent as a header value.
 */
#include "relay_core/src/transport/event_stream_request.h"

#include "relay_core/src/header_value.h"

namespace kestrune::relay {

std::string percent_encode_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first, then low: a space (0x20) becomes %20, and a slash becomes %2F, so
            // an id can never add path segments.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string event_stream_url(std::string_view base_url, std::string_view relay_id) {
    std::string url(base_url);
    url += "/relay/";
    url += percent_encode_segment(relay_id);
    url += "/stream";
    return url;
}

Status<RelayTransportError> check_token_fits_header(std::string_view device_token) {
    if (!header_value_allowed(device_token)) {
        return err(RelayTransportError::client_build("device token holds a character not allowed in a header"));
    }
    return {};
}

}  // namespace kestrune::relay
