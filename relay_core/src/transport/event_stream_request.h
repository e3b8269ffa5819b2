// What the event-stream request is made of: the stream URL and the bearer token.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "relay_core/src/transport/relay_transport_error.h"

namespace kestrune::relay {

// Percent-encodes one path segment: every byte other than A-Z a-z 0-9 - _ ~ becomes %XX.
std::string percent_encode_segment(std::string_view text);

// "{base_url}/relay/{relay_id}/stream" with the relay id percent-encoded.
std::string event_stream_url(std::string_view base_url, std::string_view relay_id);

// Fails unless the token may stand in a header value (header_value.h).
Status<RelayTransportError> check_token_fits_header(std::string_view device_token);

}  // namespace kestrune::relay
