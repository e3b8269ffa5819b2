// Scratch space for the engine's C++ tests: a folder below GoogleTest's temporary folder, named by
// the process id and a unique suffix, so that two test binaries running at once never share a path.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::test {

// A fresh folder below the temporary folder, removed with everything in it when dropped.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = ::testing::TempDir() + "kestrune_" + std::to_string(::getpid()) + "_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `text` to the file `name` in the folder; returns its path.
    std::filesystem::path write(const std::string& name, std::string_view text) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace kestrune::test
