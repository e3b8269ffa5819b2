#include "common/failure_report.h"

#include <cstdio>
#include <string>

namespace kestrune {

void report_failure(std::string_view context, std::string_view message) {
    std::string line = "kestrune: ";
    line.append(context).append(": ").append(message).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kestrune
