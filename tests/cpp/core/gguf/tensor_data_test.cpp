#include "kestrune_core/src/gguf/tensor_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <tuple>

#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/prefix_cache/key.h"
#include "tests/cpp/core/gguf/gguf_builder.h"
#include "tests/cpp/core/prefix_cache/prefix_cache_test_support.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core {
namespace {

using test::GgufBuilder;

// One [rows, columns] tensor of random bytes of the type (a file dimension list of {columns, rows}).
struct OneTensorFile {
    OneTensorFile(std::uint32_t type, std::uint64_t rows, std::uint64_t columns, std::size_t data_bytes) {
        b.header(1, 0).tensor("m", {columns, rows}, type, 0).pad_to(32);
        data_offset = b.bytes.size();
        std::mt19937 rng(static_cast<unsigned>(type * 1000 + rows));
        for (std::size_t i = 0; i < data_bytes; ++i) b.bytes.push_back(static_cast<std::uint8_t>(rng()));
        file = GgufFile::parse_bytes(b.bytes).value();
    }
    GgufMmap mapping() const { return GgufMmap::borrow(b.bytes, data_offset); }

    GgufBuilder b;
    std::size_t data_offset = 0;
    GgufFile file;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The one-pass read gives, bit for bit, what reading the tensor, reordering its head rows and
// transposing it as three steps gives: for every block type, for matrices read in many steps
// (with a short last one), and for those whose blocks straddle rows.
TEST(ReadMatrixTransposed, MatchesReadThenReorderThenTranspose) {
    // type, rows, columns, data bytes, head_dim (0: no reorder)
    const std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::size_t, std::size_t> cases[] = {
        {0, 1104, 256, 1104 * 256 * 4, 0},          // F32, steps of 1024 rows and a short last one
        {0, 1104, 256, 1104 * 256 * 4, 8},          // F32 with 138 heads of 8 rows
        {0, 3, 5, 15 * 4, 0},                       // F32, a tiny matrix
        {1, 1000, 512, 1000 * 512 * 2, 40},         // F16 with heads of 40 rows
        {8, 2112, 64, 2112 * 2 * 34, 64},           // Q8_0
        {8, 10, 48, 15 * 34, 0},                    // Q8_0 blocks straddling rows, in one step
        {12, 522, 512, 522 * 2 * 144, 0},           // Q4_K, a last step of 10 rows
        {12, 2000, 384, 3000 * 144, 0},             // Q4_K blocks straddling pairs of rows, in steps
        {14, 520, 512, 520 * 2 * 210, 130},         // Q6_K with heads of 130 rows
    };
    for (const auto& [type, rows, columns, bytes, head_dim] : cases) {
        SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(rows) + " rows, head_dim " +
                     std::to_string(head_dim));
        const OneTensorFile f(type, rows, columns, bytes);
        const auto map = f.mapping();
        const auto extent = locate_tensor("m", f.file.tensors, map);
        ASSERT_TRUE(extent.ok()) << extent.error().display();
        auto separate = GgufFile::tensor_f32("m", f.file.tensors, map).value();
        if (head_dim > 0) {
            ASSERT_TRUE(deinterleave_head_rows(separate, rows / head_dim, head_dim).ok());
        }
        const auto expected = transpose_2d(separate).value();
        const auto one_pass = read_matrix_transposed(map, *extent, head_dim);
        ASSERT_TRUE(one_pass.ok()) << one_pass.error().display();
        EXPECT_EQ(one_pass->shape, (Shape{columns, rows}));
        EXPECT_TRUE(same_bits(one_pass->data, expected.data));
    }
}

// The bytes of a tensor, in pieces, as both roads read them; a range beyond the tensor is refused.
TEST(ReadTensorBytes, ReadsRangesOfOneTensorOnly) {
    const OneTensorFile f(12, 2, 256, 2 * 144);
    const auto map = f.mapping();
    const auto extent = locate_tensor("m", f.file.tensors, map).value();
    EXPECT_EQ(extent.bytes, 288u);
    EXPECT_EQ(extent.start, f.data_offset);
    std::vector<std::uint8_t> second_block(144);
    ASSERT_TRUE(read_tensor_bytes(map, extent, 144, second_block).ok());
    EXPECT_TRUE(std::equal(second_block.begin(), second_block.end(), f.b.bytes.begin() + f.data_offset + 144));
    EXPECT_EQ(read_tensor_bytes(map, extent, 200, second_block).error().display(),
              "GGUF read error: IO error: Tensor data out of bounds: bytes 200..344 of m, which holds 288");
}

// A file shortened after it was opened: every read of what is gone fails as an io error of its
// own (not a bounds error of the tensor), and the fingerprint's reads too.
TEST(ModelFileReads, AFileThatShrankFailsItsReads) {
    test::TempFolder dir;
    const OneTensorFile f(0, 64, 64, 64 * 64 * 4);
    const auto path = dir.path() / "m.gguf";
    test::write_file(path, std::string(f.b.bytes.begin(), f.b.bytes.end()));
    auto map = map_model_file(path, f.data_offset);
    ASSERT_TRUE(map.ok());
    ASSERT_TRUE(GgufFile::tensor_f32("m", f.file.tensors, *map).ok());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.data_offset + 1000)), 0);

    const std::string shrank = "IO error: failed to fill whole buffer: the model file shrank while it was read";
    EXPECT_EQ(GgufFile::tensor_f32("m", f.file.tensors, *map).error().display(), shrank);
    EXPECT_EQ(read_matrix_transposed(*map, locate_tensor("m", f.file.tensors, *map).value(), 0).error().display(),
              shrank);
    const FileBytesReader read = [&](std::uint64_t offset, std::span<std::byte> out) {
        return map->read_at(offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())).ok();
    };
    EXPECT_FALSE(model_fingerprint(map->len(), f.data_offset, read).has_value());
    EXPECT_TRUE(model_fingerprint(f.data_offset + 1000, f.data_offset, read).has_value());
}

}  // namespace
}  // namespace kestrune::core
