#include "kestrune_core/src/gguf/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace kestrune::core {

void GgufMmap::Unmap::operator()(void* address) const {
    ::munmap(address, length);
}

Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(GgufError::os(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(GgufError::os(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_size < 0 || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        return err(GgufError::io("memory map length overflows the signed size range"));
    }
    const std::size_t length = static_cast<std::size_t>(size);
    const std::size_t map_length = length == 0 ? 1 : length;
    void* address = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return err(GgufError::os(errno));
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(address), length);
    return GgufMmap(bytes, data_offset, std::unique_ptr<void, GgufMmap::Unmap>(address, GgufMmap::Unmap{map_length}));
}

}  // namespace kestrune::core
