/*
 * Checks the BLAKE3 hashing and the prefix-cache key helpers against the b3sum helper. Each test
 * builds the exact byte string the code is expected to hash and writes it to a temporary file. It
 * then compares the hex digest b3sum gives for that file with what blake3, prefix_key or
 * model_fingerprint return. Inputs come from a seeded generator, so every run hashes the same
 * bytes, and the last test fixes which strings is_entry_hash accepts as entry names.
 */
#include "kestrune_core/src/prefix_cache/key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/cpp/core/prefix_cache/prefix_cache_test_support.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

using test::b3sum;
using test::TempFolder;
using test::write_file;

// Fills n bytes from a linear congruential sequence, keeping the top eight bits of each 32-bit
// step, so the same (n, seed) always yields the same bytes.
std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The seed is scrambled and offset by one, so seed 0 still starts from state 1 rather than 0.
    std::uint32_t x = seed * 2654435761U + 1;
    for (auto& c : s) {
        x = x * 1664525U + 1013904223U;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Views the string's chars as bytes without copying, for the functions that hash spans of bytes.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s)); }

// Writes v least significant byte first, e.g. 256 becomes 00 01 00 00, the layout each token id
// takes in the key's preimage.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// The 64-bit form prefixes the fingerprint preimage with the file size.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// The digest's raw bytes rather than hex, because the key hashes the binary fingerprint.
std::string raw(const Blake3Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Every length class of the tree: empty, within a block, a chunk edge, many chunks (the SIMD
// paths hash several chunks at once).
TEST(Blake3, MatchesB3sumAcrossLengths) {
    TempFolder dir;
    // The seed is the length itself, so each size gets different content.
    for (std::size_t n : {0UL, 1UL, 63UL, 64UL, 65UL, 1023UL, 1024UL, 1025UL, 8192UL, 16385UL, 1048579UL}) {
        const std::string input = pattern_bytes(n, static_cast<unsigned>(n));
        write_file(dir.path() / "input", input);
        EXPECT_EQ(to_hex(blake3(bytes_of(input))), b3sum(dir.path() / "input")) << n << " bytes";
    }
}

TEST(Blake3, PiecewiseUpdatesEqualOneUpdate) {
    const std::string input = pattern_bytes(70000, 7);
    Blake3 h;
    // 777 divides neither 64 nor 1024, so the pieces split blocks and chunks mid-way; the last
    // piece is 70 bytes (70000 = 90 * 777 + 70).
    for (std::size_t at = 0; at < input.size(); at += 777) h.update(std::string_view(input).substr(at, 777));
    EXPECT_EQ(h.finalize(), blake3(bytes_of(input)));
}

TEST(PrefixKey, IsBlake3OfArchitectureFormatsFingerprintAndLittleEndianIds) {
    TempFolder dir;
    const Blake3Digest fingerprint = blake3(bytes_of("a model file"));
    // The ids include byte boundaries and the largest 32-bit value, so a wrong byte order or a
    // truncation would change the digest.
    const std::vector<std::uint32_t> ids = {0, 1, 255, 256, 65536, 4294967295U, 151643};
    // Expected preimage: architecture, quant format and KV format joined by '|', then the raw
    // fingerprint, then each id as four little-endian bytes. The two formats are fixed text that
    // prefix_key does not take as arguments.
    std::string key_bytes = "qwen2|Q4_K_M|F32|" + raw(fingerprint);
    for (auto id : ids) key_bytes += le32(id);
    write_file(dir.path() / "key", key_bytes);

    const std::string key = prefix_key("qwen2", fingerprint, ids);
    EXPECT_EQ(key, b3sum(dir.path() / "key"));
    EXPECT_TRUE(is_entry_hash(key));
    // Each ingredient matters.
    EXPECT_NE(key, prefix_key("llama", fingerprint, ids));
    EXPECT_NE(key, prefix_key("qwen2", blake3(bytes_of("another model")), ids));
    // Dropping only the last id changes the key, so every id takes part.
    EXPECT_NE(key, prefix_key("qwen2", fingerprint, std::span(ids).first(6)));
}

TEST(ModelFingerprint, SmallDataSectionIsHashedWhole) {
    TempFolder dir;
    const std::string file = pattern_bytes(3 * 1024 * 1024, 3);
    // The data section is never larger than the 3 MiB file, so no case reaches sampling, and
    // header plus data is always the whole file, even with an offset past its end.
    for (std::uint64_t data_offset : {0UL, 1000UL, 3UL * 1024 * 1024, 1UL << 40}) {
        // Size, the header, then the whole data section: that is the size and the whole file.
        write_file(dir.path() / "expected", le64(file.size()) + file);
        EXPECT_EQ(to_hex(model_fingerprint(bytes_of(file), data_offset)), b3sum(dir.path() / "expected"))
            << "data at " << data_offset;
    }
}

TEST(ModelFingerprint, LargeDataSectionIsSampledInSixtyFourSlices) {
    TempFolder dir;
    const std::uint64_t header = 4099;
    // A 4099-byte header and a data section of 5 MiB + 17 put the slice starts at uneven offsets.
    const std::string file = pattern_bytes(header + 5 * 1024 * 1024 + 17, 5);
    const std::uint64_t data_len = file.size() - header;
    const std::uint64_t slice = 64 * 1024;
    std::string expected = le64(file.size()) + file.substr(0, header);
    for (std::uint64_t k = 0; k < 64; ++k) {
        // Slice k starts k * (data_len - slice) / 63 bytes into the data, so slice 0 starts at the
        // data and slice 63 ends at the file's end. With data_len = 5242897, slice 1 starts at
        // 5177361 / 63 = 82180.
        expected += file.substr(header + k * (data_len - slice) / 63, slice);
    }
    write_file(dir.path() / "expected", expected);
    const Blake3Digest fp = model_fingerprint(bytes_of(file), header);
    EXPECT_EQ(to_hex(fp), b3sum(dir.path() / "expected"));

    // A byte changed inside a sampled slice changes it; one between slices does not.
    std::string first_slice_changed = file;
    // Offset 10 into the data lies inside slice 0.
    first_slice_changed[header + 10] ^= 1;
    EXPECT_NE(model_fingerprint(bytes_of(first_slice_changed), header), fp);
    std::string between_slices = file;
    // This is 65636 bytes into the data, past slice 0's end at 65536 and before slice 1 at 82180.
    between_slices[header + slice + 100] ^= 1;  // slice 1 starts about 83 KiB in
    EXPECT_EQ(model_fingerprint(bytes_of(between_slices), header), fp);
}

TEST(EntryHash, OnlySixtyFourLowerCaseHexDigits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(is_entry_hash(good));
    EXPECT_TRUE(is_entry_hash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // The rejected strings cover wrong lengths, upper case, non-hex letters, path-like text and
    // empty. The last one keeps a NUL inside 64 characters, so a check that stops at the NUL would
    // be caught.
    for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(64, 'g'),
                            std::string("../../x"), std::string(), std::string(61, 'a') + "/..",
                            std::string(32, 'a') + std::string("\0", 1) + std::string(31, 'a')}) {
        EXPECT_FALSE(is_entry_hash(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestrune::core
