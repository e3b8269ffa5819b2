/*
 * Reads a CUBIN image's fixed 64-byte ELF header in place, with no length given by the caller.
 * read_cubin_header checks the magic, the class, the byte order and the machine. It then takes the
 * image size as the farthest end of the program or section header table, and the target
 * architecture from the flags. device_runs_cubin compares that architecture with a device's
 * compute capability.
 */
#include "tests/cpp/core/fake_gpu/fake_cuda/cubin_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace fake_cuda {

namespace {

constexpr unsigned char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned char kClass64 = 2;
constexpr unsigned char kLittleEndian = 1;
constexpr std::uint16_t kMachineCuda = 190;  // EM_CUDA
constexpr std::size_t kHeaderBytes = 64;

// memcpy lets a field at any offset be read without assuming the image pointer is aligned.
template <class T>
T field(const unsigned char* header, std::size_t at) {
    T value;
    std::memcpy(&value, header + at, sizeof value);
    return value;
}

}  // namespace

bool starts_as_elf(const void* image) {
    const auto* bytes = static_cast<const unsigned char*>(image);
    for (std::size_t i = 0; i < sizeof kElfMagic; ++i) {
        if (bytes[i] != kElfMagic[i]) return false;  // a text's NUL stops the comparison
    }
    return true;
}

std::optional<CubinHeader> read_cubin_header(const void* image) {
    if (!starts_as_elf(image)) return std::nullopt;
    const auto* h = static_cast<const unsigned char*>(image);
    if (h[4] != kClass64 || h[5] != kLittleEndian || field<std::uint16_t>(h, 18) != kMachineCuda) return std::nullopt;
    // Offset plus entry count times entry size, widened to 64 bits first. For example, a table at
    // 64 with 3 entries of 56 bytes ends at 232.
    const auto program_end = field<std::uint64_t>(h, 32) + std::uint64_t{field<std::uint16_t>(h, 56)} * field<std::uint16_t>(h, 54);
    const auto section_end = field<std::uint64_t>(h, 40) + std::uint64_t{field<std::uint16_t>(h, 60)} * field<std::uint16_t>(h, 58);
    // An image with no tables still counts its 64-byte header.
    const std::uint64_t size = std::max({program_end, section_end, std::uint64_t{kHeaderBytes}});
    // The architecture sits in bits 8 to 15 of the flags from ABI version 8 on, in bits 0 to 7 before.
    const auto flags = field<std::uint32_t>(h, 48);
    // Byte 8 is the ABI version. For example, flags 0x5900 at ABI version 8 give 0x59, which is
    // 89.
    const int arch = static_cast<int>(h[8] >= 8 ? (flags >> 8) & 0xff : flags & 0xff);
    return CubinHeader{static_cast<std::size_t>(size), arch};
}

// Arch 86 runs on 8.6 and 8.9, but not on 8.0 or 9.0.
bool device_runs_cubin(int major, int minor, int arch) { return arch / 10 == major && arch % 10 <= minor; }

}  // namespace fake_cuda
