/*
 * Builds each report as one string so it reaches standard error in a single write, flushed at
 * once.
 */
#include "common/failure_report.h"

#include <cstdio>
#include <exception>
#include <string>

namespace kestrune {

void report_failure(std::string_view context, std::string_view message) {
    std::string line = "kestrune: ";
    line.append(context).append(": ").append(message).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void report_current_exception(std::string_view context) {
    try {
        // Rethrows the exception being handled so the handlers below sort it by type; with none
        // active this calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        report_failure(context, e.what());
    } catch (...) {
        report_failure(context, "an unknown exception");
    }
}

}  // namespace kestrune
