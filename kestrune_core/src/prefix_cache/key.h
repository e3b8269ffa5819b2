// BLAKE3 digests that name prefix-cache entries: the model fingerprint and the entry key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::core {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 (the official C implementation, SIMD-dispatched at run time).
class Blake3 {
public:
    Blake3();
    Blake3& update(std::span<const std::byte> bytes);
    Blake3& update(std::string_view text);
    Blake3& update_u64_le(std::uint64_t value);
    Blake3& update_u32_le(std::uint32_t value);
    Blake3Digest finalize() const;

private:
    alignas(8) std::byte state_[1912];  // a blake3_hasher; its size is checked in the .cpp
};

Blake3Digest blake3(std::span<const std::byte> bytes);
std::string to_hex(const Blake3Digest& digest);  // 64 lower-case hexadecimal digits

// What a cached prefix is tied to besides its ids: the model's identity. BLAKE3 over the file
// size (u64 little-endian), every byte before the data section, and 64 evenly spaced 64 KiB
// slices of the data section (the whole data section when it is under 4 MiB). Sampling keeps
// this cheap for multi-gigabyte files while any re-quantisation or different weights change it.
// `data_offset` is where the data section starts (clamped to the file size).
//
// Bytes [offset, offset + out.size()) of the model file; false when they cannot be had.
using FileBytesReader = std::function<bool(std::uint64_t offset, std::span<std::byte> out)>;
// The file of `file_size` bytes read piecewise through `read` (copies, so that a file shortened
// by another process fails a read instead of faulting); none when a read fails.
std::optional<Blake3Digest> model_fingerprint(std::uint64_t file_size, std::uint64_t data_offset,
                                              const FileBytesReader& read);
// A file held whole in memory.
Blake3Digest model_fingerprint(std::span<const std::byte> file, std::uint64_t data_offset);

inline constexpr std::uint64_t kFingerprintSlices = 64;
inline constexpr std::uint64_t kFingerprintSliceBytes = 64 * 1024;

// An entry's key: BLAKE3 over the architecture name, "|Q4_K_M|F32|", the 32 fingerprint bytes
// and the ids as u32 little-endian, written as 64 lower-case hex digits.
std::string prefix_key(std::string_view architecture, const Blake3Digest& fingerprint,
                       std::span<const std::uint32_t> ids);

// True for exactly 64 lower-case hexadecimal digits: the only texts ever used as entry names.
bool is_entry_hash(std::string_view text);

}  // namespace kestrune::core
