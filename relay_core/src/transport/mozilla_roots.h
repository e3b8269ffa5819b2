// The public root certificates the fallbacks trust: the Mozilla root list as Debian's
// ca-certificates shipped it when this library was built. The machine's own store is not used.
#pragma once

#include <span>
#include <string_view>

namespace kestrune::relay {

// One PEM text per root certificate.
std::span<const std::string_view> mozilla_root_pems();

}  // namespace kestrune::relay
