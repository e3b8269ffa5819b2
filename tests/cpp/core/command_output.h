// Runs a shell command for the PTX tool checks and keeps its output and exit status.
#pragma once

#include <sys/wait.h>

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kestrune::test {

struct CommandOutput {
    int status;  // exit status; -1 when the command did not exit normally
    std::string text;  // standard output and standard error
};

inline CommandOutput run_command(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
    std::string text;
    std::array<char, 4096> buffer;
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), got);
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text};
}

// The path of a program on PATH or at one of the given places, or empty.
inline std::string find_program(const std::string& name, std::initializer_list<std::string> places = {}) {
    for (const std::string& place : places)
        if (std::ifstream(place).good()) return place;
    CommandOutput found = run_command("command -v " + name);
    if (found.status != 0) return {};
    while (!found.text.empty() && (found.text.back() == '\n' || found.text.back() == '\r')) found.text.pop_back();
    return found.text;
}

}  // namespace kestrune::test
