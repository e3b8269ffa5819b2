// File-system steps of the prefix cache. Nothing here follows a symbolic link at the final path
// component or blocks on a special file, and nothing is written in place: writes go to a
// temporary file in the same folder that is synced and then renamed over the target.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::core {

// Creates `dir` and its missing parents, each new folder with mode 0700 (existing folders keep
// their mode). Fails with the system's text when a component cannot be created or `dir` is not
// a directory afterwards.
Status<std::string> make_private_directories(const std::filesystem::path& dir);

// An open file descriptor, closed with its owner.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};

struct OpenFile {
    FileHandle handle;
    std::uint64_t size = 0;
};

// Opens an existing regular file for reading; a symbolic link, FIFO, device or folder gives
// nothing, as does any failure.
std::optional<OpenFile> open_regular_file(const std::filesystem::path& path);

// Reads exactly out.size() bytes at `offset` (retrying interrupted and partial reads); false
// when the file ends first or a read fails.
bool pread_exact(int fd, std::span<std::byte> out, std::uint64_t offset);

// The whole text of a regular file of at most `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit);

// Writes the pieces, in order, as the file `dir/name` (mode 0600): into a fresh temporary file
// beside it, synced to the device, then renamed into place. On any failure the temporary file
// is removed and the target is left as it was.
bool write_file_atomically(const std::filesystem::path& dir, std::string_view name,
                           std::span<const std::span<const std::byte>> pieces);
bool write_file_atomically(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// Names of our temporary files: "<entry file name>.tmp-<16 hex digits>", where the entry file
// name is "<64 hex digits>.kvcache" or "<64 hex digits>.meta.json".
bool is_temporary_name(std::string_view name);

// Removes our temporary files in `dir` last modified more than `age` ago (left by a process that
// died mid-write). Nothing else is touched.
void remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds age);

}  // namespace kestrune::core
