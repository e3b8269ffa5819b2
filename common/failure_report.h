// The one line written to standard error where a failure is caught and answered by a fallback
// (a backend probe, the flash-attention route, the device listing): the rest of the native core
// never prints.
#pragma once

#include <string_view>

namespace kestrune {

// Writes "kestrune: {context}: {message}\n" to standard error in one write.
void report_failure(std::string_view context, std::string_view message);

// Inside a catch block: reports the exception being handled, by its what() text when it is a
// std::exception, else as "an unknown exception".
void report_current_exception(std::string_view context);

}  // namespace kestrune
