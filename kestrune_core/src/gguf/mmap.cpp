/*
 * Copies tensor bytes out of the model file at absolute offsets, either from borrowed memory or
 * with pread on the open descriptor. It also opens that file for map_model_file once the size fits
 * both the signed 64-bit range and the size_t range.
 */
#include "kestrune_core/src/gguf/mmap.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kestrune::core {

Status<GgufError> GgufMmap::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (!file_) {
        // The check is written as a subtraction so that offset plus size cannot overflow.
        if (offset > borrowed_.size() || out.size() > borrowed_.size() - offset) return err(GgufError::io(kFileShrank));
        if (!out.empty()) std::memcpy(out.data(), borrowed_.data() + offset, out.size());
        return {};
    }
    // pread moves at most 0x7ffff000 bytes per call on Linux; larger reads simply loop.
    while (!out.empty()) {
        // pread cannot take an offset beyond the range of off_t, so such an offset fails as a
        // shrunk file.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(GgufError::io(kFileShrank));
        const ssize_t got = ::pread(file_->fd(), out.data(), out.size(), static_cast<off_t>(offset));
        if (got < 0) {
            // A read interrupted by a signal is retried at the same offset.
            if (errno == EINTR) continue;
            return err(GgufError::os(errno));
        }
        // A read of zero bytes means the file ended before the request was filled.
        if (got == 0) return err(GgufError::io(kFileShrank));
        out = out.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset) {
    auto file = RegularFile::open(path);
    if (!file) return err(std::move(file).error());
    const std::uint64_t size = file->size();
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        return err(GgufError::io("memory map length overflows the signed size range"));
    }
    return GgufMmap({}, size, data_offset, std::move(file).value());
}

}  // namespace kestrune::core
