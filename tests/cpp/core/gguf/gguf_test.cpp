/*
 * Tests the GGUF reader: header and metadata parsing, rejection of malformed, hostile and
 * truncated input, lossy UTF-8 decoding, data-section alignment, tensor loading through a borrowed
 * or file-backed mapping, and the fuzz corpus. Each file is built byte by byte with GgufBuilder
 * and parsed with parse_bytes or parse_file. Failures are compared by their exact display text. A
 * tensor read needs the parsed tensor list and a mapping made with the parsed data_offset, because
 * tensor offsets count from there.
 */
#include "kestrune_core/src/gguf/gguf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/utf8.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/gguf/reader.h"
#include "tests/cpp/core/gguf/gguf_builder.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

using test::GgufBuilder;

// Success becomes the text "parsed", so a case that wrongly succeeds shows up as a readable
// mismatch.
std::string parse_error(const std::vector<std::uint8_t>& bytes) {
    auto r = GgufFile::parse_bytes(bytes);
    return r.ok() ? "parsed" : r.error().display();
}

TEST(GgufParse, HeaderErrors) {
    // The magic is checked before anything else is read, so the eight-byte lower-case case is
    // enough. The other cases cover versions other than 2 and 3, value tags from 13 up, arrays
    // whose element type is an array or unknown, tensor types 15 and 30, an empty file, and
    // alignments 0 and 48.
    struct Case {
        const char* label;
        GgufBuilder file;
        const char* text;
    } cases[] = {
        {"zero magic", GgufBuilder().u32(0).u32(3).u64(0).u64(0), "Invalid GGUF magic: expected 0x46554747, got 0x00000000"},
        {"lower-case magic", GgufBuilder().put<std::uint32_t>(0x66756767).u32(3),
         "Invalid GGUF magic: expected 0x46554747, got 0x66756767"},
        {"version 1", GgufBuilder().header(0, 0, 1), "Unsupported GGUF version: 1 (only 2 and 3 supported)"},
        {"version 4", GgufBuilder().header(0, 0, 4), "Unsupported GGUF version: 4 (only 2 and 3 supported)"},
        {"value type 13", GgufBuilder().header(0, 1).str("k").u32(13).u32(0), "Invalid metadata value type: 13"},
        {"array of arrays", GgufBuilder().header(0, 1).str("k").u32(9).u32(9).u64(1).u32(4).u64(0),
         "Invalid metadata value type: 9"},
        {"array of type 13", GgufBuilder().header(0, 1).str("k").u32(9).u32(13).u64(1).u32(0),
         "Invalid metadata value type: 13"},
        {"tensor type 15", GgufBuilder().header(1, 0).tensor("t", {4}, 15, 0).pad_to(32).floats({0, 0, 0, 0}),
         "Invalid metadata value type: 15"},
        {"tensor type 30", GgufBuilder().header(1, 0).tensor("t", {4}, 30, 0), "Invalid metadata value type: 30"},
        {"empty file", GgufBuilder(), "IO error: failed to fill whole buffer"},
        {"alignment 0", GgufBuilder().header(0, 1).kv_u32("general.alignment", 0),
         "Config error: general.alignment 0 is not a power of two"},
        {"alignment 48", GgufBuilder().header(0, 1).kv_u32("general.alignment", 48),
         "Config error: general.alignment 48 is not a power of two"},
    };
    // The label is streamed so that a failure names its case.
    for (auto& c : cases) EXPECT_EQ(parse_error(c.file.bytes), c.text) << c.label;
}

// Counts and lengths beyond the bytes left fail at once, without allocating for them.
TEST(GgufParse, HostileCountsFailAsTruncation) {
    const std::uint64_t huge = ~std::uint64_t{0};
    // Each case declares more than the bytes that follow can hold. For example, a string of 2^40
    // bytes with nothing after it, 100 strings with only one length word after them, or 0xFFFFFFFF
    // dimensions with a single u64 after them.
    struct Case {
        const char* label;
        GgufBuilder file;
    } cases[] = {
        {"metadata count", GgufBuilder().header(0, huge)},
        {"tensor count", GgufBuilder().header(huge, 0)},
        {"key length", GgufBuilder().header(0, 1).u64(huge)},
        {"string value length", GgufBuilder().header(0, 1).str("k").u32(8).u64(1ull << 40)},
        {"array count", GgufBuilder().header(0, 1).str("k").u32(9).u32(0).u64(huge / 2)},
        {"string array count", GgufBuilder().header(0, 1).str("k").u32(9).u32(8).u64(100).u64(0)},
        {"dimension count", GgufBuilder().header(1, 0).str("t").u32(0xFFFFFFFF).u64(1)},
        {"tensor name length", GgufBuilder().header(1, 0).u64(1ull << 62)},
    };
    for (auto& c : cases) EXPECT_EQ(parse_error(c.file.bytes), "IO error: failed to fill whole buffer") << c.label;
}

// Every proper prefix of a valid file fails cleanly as a truncation.
TEST(GgufParse, EveryTruncationIsAnIoError) {
    // head ends exactly where the tensor descriptions end, and full adds only the padding and
    // data. So every prefix shorter than head cuts into the header, the metadata or the
    // descriptions.
    GgufBuilder head;
    head.header(1, 3).kv_str("general.architecture", "llama").kv_u32("a", 7);
    head.str("arr").u32(9).u32(8).u64(2).str("x").str("yz");
    head.tensor("w", {2, 2}, 0, 0);
    GgufBuilder full = head;
    full.pad_to(32).floats({1, 2, 3, 4});
    // The uncut file must parse, so each failure below comes from the cut alone.
    ASSERT_TRUE(GgufFile::parse_bytes(full.bytes).ok());
    const std::size_t header_end = head.bytes.size();
    for (std::size_t len = 0; len < header_end; ++len) {
        std::vector<std::uint8_t> prefix(full.bytes.begin(), full.bytes.begin() + std::ptrdiff_t(len));
        ASSERT_EQ(parse_error(prefix), "IO error: failed to fill whole buffer") << len;
    }
}

// Duplicates count as separate entries: 11 entries are written, two of them under "dup".
TEST(GgufParse, MetadataValuesKeysAndDuplicates) {
    GgufBuilder b;
    b.header(0, 11);
    b.str("u8").u32(0).put<std::uint8_t>(200);
    b.str("i64").u32(11).put<std::int64_t>(-5);
    // Byte 2 is read as true, not rejected.
    b.str("bool").u32(7).put<std::uint8_t>(2);
    // A zero-length array keeps its element type 99 and is accepted (see the check below).
    b.str("empty").u32(9).u32(99).u64(0);
    // The key's 0xFF byte becomes U+FFFD (EF BF BD), the form looked up further down.
    b.str("bad\xff" "key").u32(4).u32(1);
    b.str("dup").u32(4).u32(1);
    // The later entry replaces the earlier one, including its type.
    b.str("dup").u32(5).put<std::int32_t>(2);
    b.str("f64").u32(12).put<double>(0.25);
    b.str("bools").u32(9).u32(7).u64(3).put<std::uint8_t>(0).put<std::uint8_t>(7).put<std::uint8_t>(1);
    b.str("i16s").u32(9).u32(3).u64(2).put<std::int16_t>(-3).put<std::int16_t>(300);
    // The lone lead byte 0xC3 decodes to one U+FFFD.
    b.str("texts").u32(9).u32(8).u64(2).str("a").str("\xC3");
    auto f = GgufFile::parse_bytes(b.bytes);
    ASSERT_TRUE(f.ok()) << f.error().display();
    auto& md = f->metadata;
    EXPECT_EQ(md.at("u8"), GgufValue{std::uint8_t{200}});
    EXPECT_EQ(md.at("i64"), GgufValue{std::int64_t{-5}});
    EXPECT_EQ(md.at("bool"), GgufValue{true});
    EXPECT_EQ(md.at("empty"), GgufValue{GgufArray::empty(99)});
    const auto& bools = std::get<GgufArray>(md.at("bools").value);
    ASSERT_EQ(bools.size(), 3u);
    EXPECT_EQ(bools.at(0), GgufValue{false});
    EXPECT_EQ(bools.at(1), GgufValue{true});
    // The stored 7 compares equal to an encoded 1, so booleans are normalised when read.
    EXPECT_EQ(bools, GgufArray::from_encoded(7, {0, 1, 1}));  // any non-zero byte is true
    const auto& i16s = std::get<GgufArray>(md.at("i16s").value);
    ASSERT_EQ(i16s.size(), 2u);
    EXPECT_EQ(i16s.at(0), GgufValue{std::int16_t{-3}});
    EXPECT_EQ(i16s.at(1), GgufValue{std::int16_t{300}});
    EXPECT_EQ(std::get<GgufArray>(md.at("texts").value), GgufArray::of_strings({"a", "\xEF\xBF\xBD"}));
    EXPECT_EQ(md.count("bad\xEF\xBF\xBDkey"), 1u);
    EXPECT_EQ(md.at("dup"), GgufValue{std::int32_t{2}});
    EXPECT_EQ(md.at("f64"), GgufValue{0.25});
    // The lookups do not convert between types: an I32 is not read as a u32, and an F64 is not
    // narrowed to f32.
    EXPECT_EQ(metadata_u32(md, "dup"), std::nullopt);  // an I32 is not a u32
    EXPECT_EQ(metadata_u32(md, "missing"), std::nullopt);
    EXPECT_EQ(metadata_u32(md, "bad\xEF\xBF\xBDkey"), 1u);
    EXPECT_EQ(metadata_f32(md, "f64"), std::nullopt);
    // With no general.alignment key, the data section starts at the next multiple of 32 after the
    // descriptions.
    EXPECT_EQ(f->data_offset, (b.bytes.size() + 31) / 32 * 32);
}

TEST(GgufParse, Utf8ReplacementFollowsMaximalSubparts) {
    // Invalid bytes become U+FFFD, one for each maximal subpart. A truncated but valid prefix
    // counts once, while a byte that can never start a valid sequence counts alone. So the
    // surrogate and the code point above U+10FFFF give one replacement per byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                    // one truncated sequence, one replacement
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong: each byte replaced
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (auto& [in, want] : cases) {
        std::vector<std::uint8_t> raw(in.begin(), in.end());
        EXPECT_EQ(utf8_lossy(raw), want) << in;
    }
}

TEST(GgufParse, DataSectionFollowsAlignment) {
    // Descriptions ending at 4100: the data section is at the next multiple of the alignment.
    auto with_alignment = [](std::uint32_t type, std::uint32_t value) {
        GgufBuilder b;
        // The value is always written as four bytes, even when its tag says otherwise.
        b.header(1, 1).str("general.alignment").u32(type).u32(value);
        // The bytes after the name: name length (8), dimension count (4), one dimension (8), type
        // (4) and offset (8). The name then fills the rest, so the descriptions end at 4100.
        const std::size_t fixed = b.bytes.size() + 8 + 4 + 8 + 4 + 8;
        b.tensor(std::string(4100 - fixed, 'n'), {1}, 0, 0);
        EXPECT_EQ(b.bytes.size(), 4100u);
        return GgufFile::parse_bytes(b.bytes).value().data_offset;
    };
    // 4100 rounds up to 65 × 64 = 4160, to 129 × 32 = 4128, and stays 4100 with alignment 1.
    EXPECT_EQ(with_alignment(4, 64), 4160u);
    EXPECT_EQ(with_alignment(4, 32), 4128u);
    EXPECT_EQ(with_alignment(4, 1), 4100u);
    // A type-5 alignment is skipped, so the default of 32 applies and gives 4128.
    EXPECT_EQ(with_alignment(5, 64), 4128u);  // not a u32: ignored
}

class TensorLoad : public ::testing::Test {
protected:
    // One file with tensors of several kinds; returns the parsed header.
    GgufFile build() {
        // The first four tensors cover a plain read, a quantised read, an unsupported type and a
        // range past a shortened mapping. The fifth has 2^62 × 8 elements, whose byte size cannot
        // fit in 64 bits.
        b.header(5, 0);
        b.tensor("matrix", {3, 2}, 0, 0);
        b.tensor("q4k", {300}, 12, 32);
        b.tensor("q4_0", {32}, 2, 0);
        b.tensor("past_end", {4}, 0, 16);
        b.tensor("overflow", {1ull << 62, 8}, 0, 0);
        b.pad_to(32);
        // The end after padding is where the parser must place the data section; the test asserts
        // this.
        data_start = b.bytes.size();
        b.floats({1, 2, 3, 4, 5, 6});
        // matrix takes the first 24 bytes. q4k starts at 32 and gets 288 zero bytes, the two
        // 256-value blocks its 300 values need.
        b.bytes.resize(data_start + 32 + 288, 0);
        return GgufFile::parse_bytes(b.bytes).value();
    }
    GgufBuilder b;
    std::size_t data_start = 0;
};

TEST_F(TensorLoad, ShapesErrorsAndBounds) {
    GgufFile f = build();
    ASSERT_EQ(f.data_offset, data_start);
    // The mapping borrows bytes and is told the data offset, to which each tensor offset is added.
    auto mmap = GgufMmap::borrow(b.bytes, f.data_offset);

    auto m = GgufFile::tensor_f32("matrix", f.tensors, mmap);
    ASSERT_TRUE(m.ok());
    // The file lists dimensions innermost first, so {3, 2} becomes the shape {2, 3}.
    EXPECT_EQ(m->shape, (Shape{2, 3}));
    EXPECT_EQ(m->data, (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // Only the count and shape are checked, not the dequantised values.
    auto q = GgufFile::tensor_f32("q4k", f.tensors, mmap);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->data.size(), 300u);
    EXPECT_EQ(q->shape, (Shape{300}));

    // The overflow message reports the length of the whole buffer.
    const std::string size = std::to_string(b.bytes.size());
    const std::pair<const char*, std::string> failures[] = {
        {"absent", "Tensor not found in GGUF: absent"},
        {"q4_0", "Dequantization error: Unsupported quantization type: Q4_0"},
        {"overflow", "GGUF read error: IO error: Tensor data out of bounds: overflow does not fit in 64-bit offsets "
                     "(file size " + size + ")"},
    };
    for (auto& [name, text] : failures) EXPECT_EQ(GgufFile::tensor_f32(name, f.tensors, mmap).error().display(), text);

    // A shorter mapping puts past_end beyond the end.
    std::span<const std::uint8_t> cut(b.bytes.data(), data_start + 20);
    auto short_map = GgufMmap::borrow(cut, f.data_offset);
    EXPECT_EQ(GgufFile::tensor_f32("past_end", f.tensors, short_map).error().display(),
              "GGUF read error: IO error: Tensor data out of bounds: offset " + std::to_string(data_start + 16) + ".." +
                  std::to_string(data_start + 32) + " exceeds file size " + std::to_string(data_start + 20));
}

TEST(GgufFiles, ParseAndMapFromDisk) {
    const test::TempFolder folder;
    const auto& dir = folder.path();
    GgufBuilder b;
    b.header(1, 1).kv_str("general.architecture", "x").tensor("v", {2}, 0, 0).pad_to(32).floats({7, 8});
    {
        // Each stream is a temporary, so it is flushed and closed at the end of its statement,
        // before parse_file opens the file.
        std::ofstream(dir / "m.gguf", std::ios::binary).write(reinterpret_cast<const char*>(b.bytes.data()), std::streamsize(b.bytes.size()));
        // Opening with no writes leaves an empty file.
        std::ofstream(dir / "empty.gguf");
    }
    auto f = GgufFile::parse_file(dir / "m.gguf");
    ASSERT_TRUE(f.ok()) << f.error().display();
    auto mmap = map_model_file(dir / "m.gguf", f->data_offset);
    ASSERT_TRUE(mmap.ok());
    EXPECT_EQ(mmap->len(), b.bytes.size());
    EXPECT_EQ(GgufFile::tensor_f32("v", f->tensors, *mmap).value().data, (std::vector<float>{7, 8}));

    // The errors carry the operating system's text and error number.
    EXPECT_EQ(GgufFile::parse_file(dir).error().display(), "IO error: Is a directory (os error 21)");
    EXPECT_EQ(GgufFile::parse_file(dir / "missing").error().display(), "IO error: No such file or directory (os error 2)");
    // Parsing the empty file fails as a truncation, but mapping it succeeds with a length of zero.
    EXPECT_EQ(GgufFile::parse_file(dir / "empty.gguf").error().display(), "IO error: failed to fill whole buffer");
    auto empty = map_model_file(dir / "empty.gguf", 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->len(), 0u);
    EXPECT_EQ(map_model_file(dir / "missing", 0).error().display(), "IO error: No such file or directory (os error 2)");
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Seeds are valid files; the kept crash inputs (hostile counts and lengths that once made the
// reader allocate without bound) now fail as truncated files.
TEST(GgufFuzzInputs, SeedsParseAndCrashInputsFailCleanly) {
    // The folder is set at build time and must hold corpus and regressions subfolders.
    const std::filesystem::path dir = KESTRUNE_FUZZ_DIR;
    std::size_t seeds = 0, regressions = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "corpus")) {
        auto bytes = file_bytes(entry.path());
        auto f = GgufFile::parse_bytes(bytes);
        ASSERT_TRUE(f.ok()) << entry.path() << ": " << f.error().display();
        auto mmap = GgufMmap::borrow(bytes, f->data_offset);
        // Every tensor in each seed must also load, not just the header.
        for (const auto& t : f->tensors) EXPECT_TRUE(GgufFile::tensor_f32(t.name, f->tensors, mmap).ok()) << t.name;
        ++seeds;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir / "regressions")) {
        EXPECT_EQ(parse_error(file_bytes(entry.path())), "IO error: failed to fill whole buffer") << entry.path();
        ++regressions;
    }
    // The minimum counts keep an emptied folder from passing with nothing checked.
    EXPECT_GE(seeds, 5u);
    EXPECT_GE(regressions, 5u);
}

}  // namespace
}  // namespace kestrune::core
