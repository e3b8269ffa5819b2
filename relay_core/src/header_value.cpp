/*
 * Checks each byte, rejecting control characters other than tab, and DEL, while passing bytes 0x80
 * and above.
 */
#include "relay_core/src/header_value.h"

namespace kestrune::relay {

bool header_value_allowed(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace kestrune::relay
