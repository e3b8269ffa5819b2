/*
 * Wraps the BLAKE3 C hasher in a value type and builds the two digests that name cache entries.
 * Blake3 keeps the hasher inside its own byte buffer, constructed in place and reached through
 * hasher(); updates feed bytes in order and finalize reads the state through a const pointer.
 * model_fingerprint streams the file size, header bytes and sampled data slices through one Blake3
 * via a caller-supplied reader, and prefix_key hashes the model identity with the prompt ids into
 * the hex name that is_entry_hash accepts.
 */
#include "kestrune_core/src/prefix_cache/key.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "blake3.h"

namespace kestrune::core {

// These checks tie the opaque buffer declared in key.h to the real hasher type: a larger or more
// strictly aligned hasher fails the build instead of overrunning state_.
static_assert(sizeof(blake3_hasher) <= sizeof(std::byte[1912]), "Blake3::state_ too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3::state_ under-aligned");

namespace {

// The hasher object is created in state_ by placement new; std::launder is needed to reach it
// through a pointer to the byte storage.
blake3_hasher* hasher(std::byte* state) { return std::launder(reinterpret_cast<blake3_hasher*>(state)); }
const blake3_hasher* hasher(const std::byte* state) {
    return std::launder(reinterpret_cast<const blake3_hasher*>(state));
}

}  // namespace

Blake3::Blake3() { blake3_hasher_init(new (state_) blake3_hasher); }

Blake3& Blake3::update(std::span<const std::byte> bytes) {
    blake3_hasher_update(hasher(state_), bytes.data(), bytes.size());
    return *this;
}

Blake3& Blake3::update(std::string_view text) { return update(std::as_bytes(std::span(text))); }

Blake3& Blake3::update_u64_le(std::uint64_t value) {
    std::byte le[8];
    // Byte i holds bits 8i to 8i+7, so the digest is the same on any host: 0x0102 feeds 02 01 00
    // 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::byte>(value >> (8 * i));
    return update(le);
}

Blake3& Blake3::update_u32_le(std::uint32_t value) {
    std::byte le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<std::byte>(value >> (8 * i));
    return update(le);
}

Blake3Digest Blake3::finalize() const {
    Blake3Digest out{};
    blake3_hasher_finalize(hasher(state_), out.data(), out.size());
    return out;
}

Blake3Digest blake3(std::span<const std::byte> bytes) { return Blake3().update(bytes).finalize(); }

std::string to_hex(const Blake3Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (std::uint8_t b : digest) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xF]);
    }
    return hex;
}

std::optional<Blake3Digest> model_fingerprint(std::uint64_t file_size, std::uint64_t data_offset,
                                              const FileBytesReader& read) {
    // A data offset past the end clamps to the file size, leaving data_len 0 so the whole file is
    // hashed as header.
    const std::uint64_t start = std::min(data_offset, file_size);
    const std::uint64_t data_len = file_size - start;
    Blake3 h;
    h.update_u64_le(file_size);
    std::vector<std::byte> buffer(kFingerprintSliceBytes);
    // Hashes bytes [from, from + count) a buffer at a time.
    auto hash_range = [&](std::uint64_t from, std::uint64_t count) {
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
            const std::span<std::byte> piece(buffer.data(), n);
            if (!read(from, piece)) return false;
            h.update(piece);
            from += n;
            count -= n;
        }
        return true;
    };
    if (!hash_range(0, start)) return std::nullopt;
    // Below 64 slices of 64 KiB (4 MiB) the data is hashed whole; at or above it, room / 63 is at
    // least 65536, so slices never overlap.
    if (data_len < kFingerprintSlices * kFingerprintSliceBytes) {
        if (!hash_range(start, data_len)) return std::nullopt;
    } else {
        // Slice k starts at floor(k * room / 63): the first at the start of the data section,
        // the last ending at its end. Written so that no product leaves 64 bits.
        const std::uint64_t room = data_len - kFingerprintSliceBytes;
        const std::uint64_t gaps = kFingerprintSlices - 1;
        for (std::uint64_t k = 0; k < kFingerprintSlices; ++k) {
            // Writing room = 63q + r gives floor(k * room / 63) = q*k + floor(r*k / 63), with r*k
            // under 63*63. For data_len = 4 MiB, room = 4128768, q = 65536 and r = 0, so slices
            // lie back to back and slice 63 ends exactly at the data's end.
            const std::uint64_t at = room / gaps * k + room % gaps * k / gaps;
            if (!hash_range(start + at, kFingerprintSliceBytes)) return std::nullopt;
        }
    }
    return h.finalize();
}

Blake3Digest model_fingerprint(std::span<const std::byte> file, std::uint64_t data_offset) {
    const FileBytesReader copy = [&](std::uint64_t offset, std::span<std::byte> out) {
        std::memcpy(out.data(), file.data() + offset, out.size());  // in range by construction
        return true;
    };
    // The copying reader never returns false, so the optional always holds a digest and the
    // dereference is always set.
    return *model_fingerprint(file.size(), data_offset, copy);
}

std::string prefix_key(std::string_view architecture, const Blake3Digest& fingerprint,
                       std::span<const std::uint32_t> ids) {
    Blake3 h;
    // After the same architecture, the fingerprint and each id have fixed widths, so different id
    // sequences always give different hashed bytes.
    h.update(architecture).update("|Q4_K_M|F32|").update(std::as_bytes(std::span(fingerprint)));
    for (std::uint32_t id : ids) h.update_u32_le(id);
    return to_hex(h.finalize());
}

bool is_entry_hash(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace kestrune::core
