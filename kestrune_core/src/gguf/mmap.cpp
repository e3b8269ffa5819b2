#include "kestrune_core/src/gguf/mmap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "kestrune_core/src/gguf/regular_file.h"

namespace kestrune::core {

void GgufMmap::Unmap::operator()(void* address) const {
    ::munmap(address, length);
}

Result<GgufMmap, GgufError> map_model_file(const std::filesystem::path& path, std::uint64_t data_offset) {
    auto file = RegularFile::open(path);
    if (!file) return err(std::move(file).error());
    const std::uint64_t size = file->size();
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        return err(GgufError::io("memory map length overflows the signed size range"));
    }
    const std::size_t length = static_cast<std::size_t>(size);
    const std::size_t map_length = length == 0 ? 1 : length;
    void* address = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, file->fd(), 0);
    if (address == MAP_FAILED) return err(GgufError::os(errno));
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(address), length);
    return GgufMmap(bytes, data_offset, std::unique_ptr<void, GgufMmap::Unmap>(address, GgufMmap::Unmap{map_length}));
}

}  // namespace kestrune::core
