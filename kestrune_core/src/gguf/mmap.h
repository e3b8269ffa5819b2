// The read-only mapping of a whole model file, through which tensor bytes are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "common/result.h"
#include "kestrune_core/src/gguf/error.h"

namespace kestrune::core {

class GgufMmap {
public:
    // Borrows bytes held elsewhere (tests, the fuzz target); they must outlive the value.
    static GgufMmap borrow(std::span<const std::uint8_t> bytes, std::uint64_t data_offset) {
        return GgufMmap(bytes, data_offset, nullptr);
    }

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::uint64_t len() const { return bytes_.size(); }
    std::uint64_t data_offset() const { return data_offset_; }

private:
    struct Unmap {
        std::size_t length;
        void operator()(void* address) const;
    };
    GgufMmap(std::span<const std::uint8_t> bytes, std::uint64_t data_offset, std::unique_ptr<void, Unmap> mapping)
        : bytes_(bytes), data_offset_(data_offset), mapping_(std::move(mapping)) {}

    friend Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset);

    std::span<const std::uint8_t> bytes_;
    std::uint64_t data_offset_;
    std::unique_ptr<void, Unmap> mapping_;  // null when borrowed
};

// Maps the whole file read-only and shared; the descriptor is closed before returning. An
// empty file maps one byte but records a length of 0.
Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset);

}  // namespace kestrune::core
