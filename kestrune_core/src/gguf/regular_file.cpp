#include "kestrune_core/src/gguf/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::core {

Result<RegularFile, GgufError> RegularFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return err(GgufError::os(errno));
    RegularFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(GgufError::os(errno));
    if (S_ISDIR(st.st_mode)) return err(GgufError::os(EISDIR));
    if (!S_ISREG(st.st_mode)) return err(GgufError::io("not a regular file"));
    // Reads of a regular file never block; the flag is cleared all the same so that reads
    // behave as on any descriptor opened for them.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return err(GgufError::os(errno));
    file.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return file;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrune::core
