/*
 * Formats an error by putting its text after a label chosen by its kind.
 */
#include "relay_core/src/transport/relay_transport_error.h"

namespace kestrune::relay {

std::string RelayTransportError::display() const {
    switch (kind) {
        case Kind::ClientBuild: return "client build error: " + text;
        case Kind::StreamClosed: return "chunked stream closed: " + text;
        case Kind::Submit: return "submit error: " + text;
        case Kind::FrameDecode: return "frame decode error: " + text;
    }
    // Used only for a value outside the four kinds: the bare text.
    return text;
}

}  // namespace kestrune::relay
