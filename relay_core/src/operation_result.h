// How a relay operation (connect or disconnect) ended.
#pragma once

#include <string>

namespace kestrune::relay {

struct OperationResult {
    enum class Kind { Ok, Failed, Panicked } kind = Kind::Ok;
    std::string message;  // the RuntimeError text, or what a broken invariant reported
};

}  // namespace kestrune::relay
