// Cuts an event-stream body into events and turns each "data: " line of an event into one frame.
// Works on bytes, so a UTF-8 character or the "\n\n" separator split across reads is kept whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_core/src/transport/relay_transport_error.h"

namespace kestrune::relay {

using Frame = std::vector<std::uint8_t>;

// Bytes an unfinished event may hold before the stream is given up: the body is not trusted to
// ever send a separator.
inline constexpr std::size_t kMaxPendingEventBytes = std::size_t{8} << 20;

// A payload in hexadecimal, two characters a byte (high half first); a pair may also be "+"
// followed by one digit. The empty payload is the empty frame.
Result<Frame, RelayTransportError> decode_hex_payload(std::string_view payload);

class SseFrameParser {
public:
    enum class Outcome {
        Continue,      // every complete event was handled; more input is welcome
        Stopped,       // the sink refused a frame: the rest of the input is dropped
        EventTooLong,  // more than kMaxPendingEventBytes without a separator
    };

    // Receives each frame in order; returns false when it cannot take it.
    using FrameSink = std::function<bool(Frame&&)>;

    Outcome feed(std::span<const std::uint8_t> chunk, const FrameSink& sink);

    std::size_t pending_bytes() const { return pending_.size(); }

private:
    bool emit_event(std::string_view event, const FrameSink& sink) const;

    std::string pending_;  // bytes since the last separator
    bool failed_ = false;
};

}  // namespace kestrune::relay
