/*
 * Carries out the prefix cache's file-system steps with POSIX calls: a move-only descriptor owner,
 * folder creation, reads, atomic writes and cleanup of leftover temporaries. Reads start at
 * open_regular_file, which returns a descriptor plus the size fstat saw for that same descriptor;
 * pread_exact and read_small_file then read through the descriptor, not the path.
 * write_file_atomically names its temporaries with a random 16-digit suffix that is_temporary_name
 * recognises, so remove_stale_temporaries deletes only files of that exact shape.
 */
#include "kestrune_core/src/prefix_cache/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kestrune_core/src/prefix_cache/key.h"

namespace kestrune::core {

namespace fs = std::filesystem;

// The self-check keeps a self-move from closing the descriptor it would then keep; otherwise the
// held descriptor is closed before taking the other's, which is left at -1.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

bool names_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_suffix() {
    // thread_local gives each thread its own engine, so no lock is needed; it is seeded once per
    // thread from two random_device draws joined into 64 bits.
    thread_local std::mt19937_64 rng{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint64_t bits = rng();
    std::string out(16, '0');
    // Each digit takes the next 4 low bits, so the 16 digits use the 64 bits of one draw exactly
    // once, lowest nibble first.
    for (char& c : out) {
        c = kDigits[bits & 0xF];
        bits >>= 4;
    }
    return out;
}

bool write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or a write that made no progress
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Status<std::string> make_private_directories(const fs::path& dir) {
    fs::path partial;
    // Iterating "/a/b" yields "/", "a", "b", so partial grows "/", "/a", "/a/b"; root and dot
    // parts are still appended but never passed to mkdir.
    for (const auto& part : dir) {
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST && !names_directory(partial)) {
            return err(partial.string() + ": " + std::strerror(errno));
        }
    }
    // An existing non-folder at the last component only makes mkdir report EEXIST, so this final
    // check is what rejects it.
    if (!names_directory(dir)) return err(dir.string() + ": not a directory");
    return {};
}

std::optional<OpenFile> open_regular_file(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO planted under an entry's name must not wait for a writer.
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (handle.get() < 0) return std::nullopt;
    struct stat st {};
    // fstat on the opened descriptor, not stat on the path, so the type check and the recorded
    // size describe the very file later reads use, even if the name is replaced meanwhile.
    if (::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenFile{std::move(handle), static_cast<std::uint64_t>(st.st_size)};
}

bool pread_exact(int fd, std::span<std::byte> out, std::uint64_t offset) {
    while (!out.empty()) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out = out.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::optional<std::string> read_small_file(const fs::path& path, std::uint64_t limit) {
    auto file = open_regular_file(path);
    // The limit is checked before the buffer is allocated; a file that shrinks after fstat makes
    // pread_exact fail, and bytes added later are not read.
    if (!file || file->size > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(file->size), '\0');
    if (!pread_exact(file->handle.get(), std::as_writable_bytes(std::span(text)), 0)) return std::nullopt;
    return text;
}

bool write_file_atomically(const fs::path& dir, std::string_view name,
                           std::span<const std::span<const std::byte>> pieces) {
    const fs::path target = dir / name;
    const fs::path temporary = dir / (std::string(name) + ".tmp-" + random_suffix());
    // O_EXCL means an existing file at the temporary name, a planted link included, fails the open
    // instead of being reused.
    FileHandle out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return false;
    bool ok = std::all_of(pieces.begin(), pieces.end(), [&](auto piece) { return write_all(out.get(), piece); });
    ok = ok && ::fsync(out.get()) == 0;
    // close is evaluated ahead of ok, so the descriptor is closed whatever failed before; release
    // keeps the FileHandle from closing it a second time.
    ok = ::close(out.release()) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here loses nothing already visible.
    FileHandle folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return true;
}

bool write_file_atomically(const fs::path& dir, std::string_view name, std::string_view text) {
    const std::span<const std::byte> piece = std::as_bytes(std::span(text));
    return write_file_atomically(dir, name, std::span(&piece, 1));
}

bool is_temporary_name(std::string_view name) {
    // rfind takes the last ".tmp-", so "<hash>.kvcache.tmp-<16 digits>" splits into the entry name
    // "<hash>.kvcache" and the suffix.
    const auto mark = name.rfind(".tmp-");
    if (mark == std::string_view::npos) return false;
    const auto suffix = name.substr(mark + 5);
    const auto entry = name.substr(0, mark);
    if (suffix.size() != 16 || !is_hex(suffix) || entry.size() < 64 || !is_entry_hash(entry.substr(0, 64))) {
        return false;
    }
    const auto extension = entry.substr(64);
    return extension == ".kvcache" || extension == ".meta.json";
}

void remove_stale_temporaries(const fs::path& dir, std::chrono::seconds age) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return;
    const auto cutoff = std::chrono::system_clock::now() - age;
    std::vector<std::string> stale;
    // Names are only collected while listing and unlinked after the loop, because POSIX leaves
    // unspecified whether readdir reports entries removed mid-listing.
    while (const dirent* e = ::readdir(listing.get())) {
        const std::string_view name = e->d_name;
        if (!is_temporary_name(name)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a link itself, which then fails the regular-file test and is
        // left alone.
        if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (modified < cutoff) stale.emplace_back(name);
    }
    for (const auto& name : stale) ::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
}

}  // namespace kestrune::core
