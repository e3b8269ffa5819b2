// The model file held open while a model is built, through which tensor bytes are read.
//
// Bytes are copied out with pread, never read through a shared mapping: another process may
// shorten the file while a load runs, and a mapping would then fault (SIGBUS) and take the host
// process with it. A read past the file's present end fails as an io error instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/result.h"
#include "kestrune_core/src/gguf/error.h"
#include "kestrune_core/src/gguf/regular_file.h"

namespace kestrune::core {

class GgufMmap {
public:
    // Reads from bytes held elsewhere (tests, the fuzz target); they must outlive the value.
    static GgufMmap borrow(std::span<const std::uint8_t> bytes, std::uint64_t data_offset) {
        return GgufMmap(bytes, bytes.size(), data_offset, std::nullopt);
    }

    // The file's size when it was opened.
    std::uint64_t len() const { return size_; }
    std::uint64_t data_offset() const { return data_offset_; }

    // Copies out.size() bytes from the absolute file offset. Ranges beyond len() are the caller's
    // to refuse; a file that has become shorter since it was opened fails with an io error.
    Status<GgufError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    GgufMmap(std::span<const std::uint8_t> borrowed, std::uint64_t size, std::uint64_t data_offset,
             std::optional<RegularFile> file)
        : borrowed_(borrowed), size_(size), data_offset_(data_offset), file_(std::move(file)) {}

    friend Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset);

    std::span<const std::uint8_t> borrowed_;  // when there is no file
    std::uint64_t size_;
    std::uint64_t data_offset_;
    std::optional<RegularFile> file_;
};

// Opens the file read-only and records its size; refuses a size beyond the largest signed 64-bit
// value ("memory map length overflows the signed size range").
Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset);

// The io error of a read that found the file shorter than when it was opened.
inline constexpr const char* kFileShrank = "failed to fill whole buffer: the model file shrank while it was read";

}  // namespace kestrune::core
