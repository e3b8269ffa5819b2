// JSON texts of single values, for the engine's JSON answers.
#pragma once

#include <string>

namespace kestrune::core {

// The shortest text that reads back as the same double, with ".0" on whole numbers (10000.0);
// null when not finite.
std::string json_double(double value);

// A JSON string literal.
std::string json_string(const std::string& text);

}  // namespace kestrune::core
