// The certificate bundle each fallback HTTP client is built with.
#pragma once

#include <string>

namespace kestrune::relay {

// The built-in roots, plus any root that a test added through test_trust_hook.h, as PEM text.
std::string trusted_root_bundle();

}  // namespace kestrune::relay
