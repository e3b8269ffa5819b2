// The error of the HTTP event-stream fallbacks: four kinds, each carrying one text, shown
// through its own template.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::relay {

struct RelayTransportError {
    enum class Kind : std::uint8_t { ClientBuild, StreamClosed, Submit, FrameDecode };

    Kind kind;
    std::string text;

    static RelayTransportError client_build(std::string text) { return {Kind::ClientBuild, std::move(text)}; }
    static RelayTransportError stream_closed(std::string text) { return {Kind::StreamClosed, std::move(text)}; }
    static RelayTransportError frame_decode(std::string text) { return {Kind::FrameDecode, std::move(text)}; }

    // "client build error: {}", "chunked stream closed: {}", "submit error: {}" or
    // "frame decode error: {}".
    std::string display() const;
};

}  // namespace kestrune::relay
