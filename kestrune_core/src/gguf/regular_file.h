// A model file opened for reading. Opening never blocks (a FIFO would wait for a writer for
// ever) and anything but a regular file is refused before a byte is read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "kestrune_core/src/gguf/error.h"

namespace kestrune::core {

class RegularFile {
public:
    // A directory fails with the system's text for reading one ("Is a directory (os error 21)"),
    // any other kind of file with "not a regular file".
    static Result<RegularFile, GgufError> open(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&&) = delete;
    ~RegularFile();

    int fd() const { return fd_; }
    // The size when the file was opened; the largest signed 64-bit value at most.
    std::uint64_t size() const { return size_; }

private:
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    int fd_;
    std::uint64_t size_;
};

}  // namespace kestrune::core
