// Helpers shared by the prefix-cache tests: small file utilities.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/cpp/core/command_output.h"

namespace kestrune::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// b3sum's digest of a file, as 64 hex digits.
inline std::string b3sum(const std::filesystem::path& path) {
    return run_command("b3sum --no-names '" + path.string() + "'").text.substr(0, 64);
}

}  // namespace kestrune::test
