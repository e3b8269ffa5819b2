// Byte sources for the GGUF header parser: a file read through an 8 KiB buffer, or bytes in
// memory. Both know how many bytes are left, so that counts read from a file can be checked
// against what the file can hold before anything is allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.h"
#include "kestrune_core/src/gguf/error.h"
#include "kestrune_core/src/gguf/regular_file.h"

namespace kestrune::core {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills dst completely, or fails with "failed to fill whole buffer" at the end of the input.
    virtual Status<GgufError> read_exact(std::span<std::uint8_t> dst) = 0;
    // Bytes consumed so far.
    virtual std::uint64_t position() const = 0;
    // Bytes left after the position (as the input's size said when it was opened).
    virtual std::uint64_t remaining() const = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Status<GgufError> read_exact(std::span<std::uint8_t> dst) override;
    std::uint64_t position() const override { return pos_; }
    std::uint64_t remaining() const override { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

class FileSource final : public ByteSource {
public:
    static Result<FileSource, GgufError> open(const std::filesystem::path& path);
    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&&) = delete;

    Status<GgufError> read_exact(std::span<std::uint8_t> dst) override;
    std::uint64_t position() const override { return pos_; }
    std::uint64_t remaining() const override { return file_.size() > pos_ ? file_.size() - pos_ : 0; }

private:
    explicit FileSource(RegularFile file) : file_(std::move(file)) {}

    static constexpr std::size_t kBufferSize = 8192;
    RegularFile file_;
    std::uint64_t pos_ = 0;
    std::uint8_t buffer_[kBufferSize];
    std::size_t buffered_ = 0, used_ = 0;
};

}  // namespace kestrune::core
