#include "relay_core/src/transport/sse_frame_parser.h"

#include <optional>

#include "common/utf8.h"

namespace kestrune::relay {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

std::optional<int> hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// One pair of payload characters as a byte: two digits, or "+" and one digit.
std::optional<std::uint8_t> decode_pair(unsigned char a, unsigned char b) {
    auto low = hex_digit(b);
    if (!low) return std::nullopt;
    if (a == '+') return static_cast<std::uint8_t>(*low);
    auto high = hex_digit(a);
    if (!high) return std::nullopt;
    return static_cast<std::uint8_t>(*high * 16 + *low);
}

// The code point encoded by exactly the bytes of s, if they are one well-formed UTF-8 sequence.
std::optional<char32_t> decode_utf8(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto c = decode_utf8_at(s, 0);
    if (!c || c->length != s.size()) return std::nullopt;
    return c->code_point;
}

std::size_t utf8_length_from_lead(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = std::min(utf8_length_from_lead(static_cast<unsigned char>(s.front())), s.size());
        auto c = decode_utf8(s.substr(0, n));
        if (!c || !is_unicode_white_space(*c)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // A sequence ends the text: step back over at most three continuation bytes.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto c = decode_utf8(s.substr(start));
        if (!c || !is_unicode_white_space(*c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace

Result<Frame, RelayTransportError> decode_hex_payload(std::string_view payload) {
    if (payload.size() % 2 != 0) {
        return err(RelayTransportError::frame_decode("odd number of hex characters: " +
                                                     std::to_string(payload.size())));
    }
    Frame frame;
    frame.reserve(payload.size() / 2);
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        auto byte = decode_pair(static_cast<unsigned char>(payload[i]), static_cast<unsigned char>(payload[i + 1]));
        if (!byte) return err(RelayTransportError::frame_decode("invalid hex pair at offset " + std::to_string(i)));
        frame.push_back(*byte);
    }
    return frame;
}

SseFrameParser::Outcome SseFrameParser::feed(std::span<const std::uint8_t> chunk, const FrameSink& sink) {
    if (failed_) return Outcome::Stopped;
    std::string_view rest(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    while (!rest.empty()) {
        // The separator's second line feed: at the start of the chunk when the pending text ends
        // with the first, else the end of the first "\n\n" inside the chunk.
        std::size_t second_lf = std::string_view::npos;
        if (!pending_.empty() && pending_.back() == '\n' && rest.front() == '\n') {
            second_lf = 0;
        } else if (auto at = rest.find("\n\n"); at != std::string_view::npos) {
            second_lf = at + 1;
        }
        if (second_lf == std::string_view::npos) {
            // A final line feed may be the separator's first, so it does not count as the event's.
            const std::size_t event_bytes = pending_.size() + rest.size() - (rest.back() == '\n' ? 1 : 0);
            if (event_bytes > kMaxPendingEventBytes) {
                failed_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
                return Outcome::EventTooLong;
            }
            pending_.append(rest);
            return Outcome::Continue;
        }
        // The event is everything before the separator's first line feed.
        const std::size_t event_size = pending_.size() + second_lf - 1;
        if (event_size > kMaxPendingEventBytes) {
            failed_ = true;
            pending_.clear();
            pending_.shrink_to_fit();
            return Outcome::EventTooLong;
        }
        pending_.append(rest.substr(0, second_lf + 1));
        pending_.resize(event_size);
        std::string event;
        event.swap(pending_);
        rest.remove_prefix(second_lf + 1);
        if (!emit_event(event, sink)) {
            failed_ = true;
            return Outcome::Stopped;
        }
    }
    return Outcome::Continue;
}

bool SseFrameParser::emit_event(std::string_view event, const FrameSink& sink) const {
    while (!event.empty()) {
        const std::size_t lf = event.find('\n');
        std::string_view line = event.substr(0, lf);
        event.remove_prefix(lf == std::string_view::npos ? event.size() : lf + 1);
        if (!line.starts_with(kDataPrefix)) continue;
        auto frame = decode_hex_payload(trim_unicode_space(line.substr(kDataPrefix.size())));
        if (!frame.ok()) continue;  // an undecodable line is skipped, the stream goes on
        if (!sink(std::move(frame).value())) return false;
    }
    return true;
}

}  // namespace kestrune::relay
