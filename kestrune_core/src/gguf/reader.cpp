/*
 * Implements the two byte sources. MemorySource copies from a span and advances an index, while
 * FileSource refills an 8 KiB buffer with read and serves requests from it. FileSource counts pos_
 * so that remaining() can compare it against the size taken when the file was opened.
 */
#include "kestrune_core/src/gguf/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::core {

Status<GgufError> MemorySource::read_exact(std::span<std::uint8_t> dst) {
    if (dst.empty()) return {};
    // On a short input the position jumps to the end, so remaining() reports 0 after the failure.
    if (dst.size() > bytes_.size() - pos_) {
        pos_ = bytes_.size();
        return err(GgufError::io(kUnexpectedEof));
    }
    std::memcpy(dst.data(), bytes_.data() + pos_, dst.size());
    pos_ += dst.size();
    return {};
}

Result<FileSource, GgufError> FileSource::open(const std::filesystem::path& path) {
    auto file = RegularFile::open(path);
    if (!file) return err(std::move(file).error());
    return FileSource(std::move(file).value());
}

FileSource::FileSource(FileSource&& other) noexcept
    : file_(std::move(other.file_)), pos_(other.pos_), buffered_(other.buffered_), used_(other.used_) {
    // Only the first buffered_ bytes hold data, so only those are copied, and used_ still points
    // at the next unread byte.
    std::memcpy(buffer_, other.buffer_, buffered_);
}

Status<GgufError> FileSource::read_exact(std::span<std::uint8_t> dst) {
    std::size_t done = 0;
    while (done < dst.size()) {
        if (used_ == buffered_) {
            ssize_t got = ::read(file_.fd(), buffer_, kBufferSize);
            if (got < 0) {
                if (errno == EINTR) continue;
                return err(GgufError::os(errno));
            }
            // A read of zero bytes is the end of the file before dst was filled; any bytes already
            // copied stay in dst.
            if (got == 0) return err(GgufError::io(kUnexpectedEof));
            buffered_ = static_cast<std::size_t>(got);
            used_ = 0;
        }
        const std::size_t take = std::min(dst.size() - done, buffered_ - used_);
        std::memcpy(dst.data() + done, buffer_ + used_, take);
        used_ += take;
        done += take;
        pos_ += take;
    }
    return {};
}

}  // namespace kestrune::core
