// What may stand in an HTTP header value, for texts (the device token) that go into one.
#pragma once

#include <string_view>

namespace kestrune::relay {

// No byte 0x00-0x08, 0x0A-0x1F or 0x7F; a tab is allowed.
bool header_value_allowed(std::string_view value);

}  // namespace kestrune::relay
