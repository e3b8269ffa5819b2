/*
 * Two sequential byte sources share one read_exact contract: fill the whole span or fail. They sit
 * beside a lossy UTF-8 decoder. MemorySource copies from an in-memory byte array at a cursor.
 * FileSource reads the descriptor in buffer-sized chunks, serves requests from that buffer and
 * counts bytes consumed in pos_. utf8_lossy keeps well-formed sequences and puts a fixed
 * replacement sequence in place of each malformed one.
 */
#include "kestrune_core/src/gguf_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::core {

Status<GgufError> MemorySource::read_exact(std::span<std::uint8_t> dst) {
    // An empty request succeeds even when the cursor is at the end.
    if (dst.empty()) return {};
    if (dst.size() > bytes_.size() - pos_) {
        // A request longer than what remains copies nothing and moves the cursor to the end, so
        // every later non-empty read fails too.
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
    // Only the filled part of the buffer is copied; used_ comes along, so bytes not yet consumed
    // survive the move.
    std::memcpy(buffer_, other.buffer_, buffered_);
}

Status<GgufError> FileSource::read_exact(std::span<std::uint8_t> dst) {
    std::size_t done = 0;
    while (done < dst.size()) {
        // Refills only once the buffer is spent; an error or end of file midway leaves the bytes
        // already copied counted in pos_.
        if (used_ == buffered_) {
            ssize_t got = ::read(file_.fd(), buffer_, kBufferSize);
            if (got < 0) {
                // An interrupted read is retried rather than reported.
                if (errno == EINTR) continue;
                return err(GgufError::os(errno));
            }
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

std::string utf8_lossy(std::span<const std::uint8_t> s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence and the range allowed for its second byte (Unicode table 3-7).
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, and stray continuation bytes, keep need at 0 and
        // so always become one replacement.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // j stops at the first byte that does not continue the sequence; it is not consumed.
        std::size_t j = i + 1, k = 0;
        for (; k < need; ++k, ++j) {
            const std::uint8_t first = k == 0 ? lo : 0x80, last = k == 0 ? hi : 0xBF;
            // Only the second byte has a narrowed range; later ones take 0x80 to 0xBF. For 0xE0
            // 0x80, 0x80 is below 0xA0, so k stays 0 and j = i + 1. That gives one replacement,
            // and 0x80 then becomes a replacement of its own.
            if (j >= s.size() || s[j] < first || s[j] > last) break;
        }
        if (need > 0 && k == need) {
            out.append(reinterpret_cast<const char*>(s.data() + i), need + 1);
        } else {
            out += kReplacement;  // the maximal valid prefix, at least the lead byte
        }
        // Resumes at the byte that broke the sequence, so that byte is decoded afresh as a
        // possible lead.
        i = j;
    }
    return out;
}

}  // namespace kestrune::core
