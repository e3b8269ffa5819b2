/*
 * Provides the parsing primitives used on /proc text and NVML buffers: splitting on whitespace or
 * a separator, a strict overflow-checked decimal parser, NUL-bounded buffer extraction with a
 * UTF-8 check, and a whole-file reader. The split functions return views into the caller's text,
 * so that text must outlive them.
 */
#include "gpu_detect/text_fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/utf8.h"

namespace kestrune::gpu {

namespace {

// The same six characters that isspace accepts in the "C" locale, without depending on the current
// locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // Closing in the destructor covers every return from read_file, including a read error.
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        // Trailing whitespace leaves start equal to i at the end, so no empty word is pushed.
        // Example: "  a b " gives {"a", "b"}.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Each search starts just after the previous separator, so adjacent separators yield empty
    // pieces.
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // Adds the piece after the last separator, which is empty when the text ends with one.
    // Example: "a\n\nb\n" gives {"a", "", "b", ""}, and empty text gives {""}.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : word) {
        // Any sign other than one leading '+', any space, and any other non-digit rejects the
        // word.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test runs before multiplying. value * 10 + digit fits exactly when value <= (max -
        // digit) / 10. Example: 1844674407370955161 then digit 5 passes and yields the maximum,
        // while digit 6 fails.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> text_before_nul(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    // Without a NUL, all size bytes are taken and nothing beyond them is read.
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size;
    std::string_view text(buffer, length);
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> read_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        // A read of 0 bytes means end of file; an empty file gives an empty string, not nullopt.
        if (got == 0) return content;
        if (got < 0) {
            // A read interrupted by a signal is retried instead of counted as a failure.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace kestrune::gpu
