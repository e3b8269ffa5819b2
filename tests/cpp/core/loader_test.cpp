/*
 * Tests three loader helpers against small tensors and strings built inline. transpose_2d turns a
 * rank-2 tensor into its swapped shape, including sizes beyond one tile and empty shapes.
 * deinterleave_head_rows reorders the rows inside each attention head. The JSON helpers format
 * doubles, id arrays and escaped strings. Each case checks exact output values or the error kind
 * and message.
 */
#include "kestrune_core/src/loader.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

#include "kestrune_core/src/engine_json.h"

namespace kestrune::core {
namespace {

TEST(Transpose2d, SwapsRowsAndColumnsAndRefusesOtherRanks) {
    const Tensor t{{1, 2, 3, 4, 5, 6}, {2, 3}};
    const auto out = transpose_2d(t);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->shape, (Shape{3, 2}));
    // Row-major [2, 3] holds rows 1 2 3 and 4 5 6; read down its columns it gives 1 4, 2 5, 3 6 as
    // the rows of [3, 2].
    EXPECT_EQ(out->data, (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // Larger than one tile of the blocked copy.
    Tensor big{std::vector<float>(70 * 33), {70, 33}};
    for (std::size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<float>(i);
    const auto big_t = transpose_2d(big);
    ASSERT_TRUE(big_t.ok());
    for (std::size_t i = 0; i < 70; ++i)
        for (std::size_t j = 0; j < 33; ++j) ASSERT_EQ(big_t->data[j * 70 + i], big.data[i * 33 + j]);
    const auto bad = transpose_2d(Tensor{{1, 2}, {2}});
    ASSERT_FALSE(bad.ok());
    // A rank-1 tensor is refused with the Internal kind, not a config error.
    EXPECT_EQ(bad.error().kind, CallError::Kind::Internal);
    // No columns or no rows: an empty tensor of the swapped shape. Values that do not fill the
    // shape are refused.
    for (const Shape& shape : {Shape{64, 0}, Shape{0, 64}, Shape{0, 0}}) {
        const auto empty = transpose_2d(Tensor{{}, shape});
        ASSERT_TRUE(empty.ok()) << shape_text(shape);
        EXPECT_EQ(empty->shape, (Shape{shape[1], shape[0]}));
        EXPECT_TRUE(empty->data.empty());
    }
    // The value count must equal the product of the shape: 3 values for [2, 2] and 1 value for [2,
    // 0] are both refused.
    EXPECT_FALSE(transpose_2d(Tensor{{1, 2, 3}, {2, 2}}).ok());
    EXPECT_FALSE(transpose_2d(Tensor{{1}, {2, 0}}).ok());
}

TEST(DeinterleaveHeadRows, MovesAdjacentPairsToHalves) {
    // Two heads of 4 rows, one column: file rows 0..7 become 0 2 1 3 | 4 6 5 7.
    Tensor rows{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 1}};
    ASSERT_TRUE(deinterleave_head_rows(rows, 2, 4).ok());
    EXPECT_EQ(rows.data, (std::vector<float>{0, 2, 1, 3, 4, 6, 5, 7}));
    // Whole rows move: [4, 2] with one head.
    Tensor wide{{0, 0, 1, 1, 2, 2, 3, 3}, {4, 2}};
    ASSERT_TRUE(deinterleave_head_rows(wide, 1, 4).ok());
    EXPECT_EQ(wide.data, (std::vector<float>{0, 0, 2, 2, 1, 1, 3, 3}));
    // A bias is one row per value.
    Tensor bias{{10, 11, 12, 13}, {4}};
    ASSERT_TRUE(deinterleave_head_rows(bias, 1, 4).ok());
    EXPECT_EQ(bias.data, (std::vector<float>{10, 12, 11, 13}));

    // Each case is refused with the same message. The first has 2 x 3 = 6 rows but an odd
    // head_dim. The others give 8 and 12 against 6 and 8 rows.
    for (auto [heads, dim, shape] : {std::tuple<std::size_t, std::size_t, Shape>{2, 3, {6, 1}}, {2, 4, {6, 1}},
                                     {3, 4, {8, 1}}}) {
        Tensor t{std::vector<float>(shape[0]), shape};
        const auto e = deinterleave_head_rows(t, heads, dim);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().message, "Config error: attention rows do not match head_count x head_dim");
    }
}

TEST(EngineJson, NumbersIdsAndStrings) {
    EXPECT_EQ(json_double(10000.0), "10000.0");
    // A float 0.1 widened to double prints all the digits of that double, not the float's short
    // form.
    EXPECT_EQ(json_double(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(json_double(1e6), "1000000.0");
    EXPECT_EQ(json_double(0.5), "0.5");
    EXPECT_EQ(json_double(-2.25), "-2.25");
    // Whole values keep a trailing ".0".
    EXPECT_EQ(json_double(0.0), "0.0");
    EXPECT_EQ(json_double(123.456), "123.456");
    EXPECT_EQ(json_double(0.000125), "0.000125");
    // Very small and very large magnitudes switch to exponent form; 0.000125 still prints in fixed
    // notation.
    EXPECT_EQ(json_double(1e-7), "1e-7");
    EXPECT_EQ(json_double(1.5e20), "1.5e20");
    // Infinity and NaN have no JSON number form and become null.
    EXPECT_EQ(json_double(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(json_double(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(ids_json(std::vector<std::uint32_t>{}), "[]");
    EXPECT_EQ(ids_json(std::vector<std::uint32_t>{15, 2043, 7}), "[15,2043,7]");
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

}  // namespace
}  // namespace kestrune::core
