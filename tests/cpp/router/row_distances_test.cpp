#include "router_core/src/row_distances.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "router_core/src/knn.h"

namespace kestrune::router {
namespace {

// A matrix read in place must give, row by row, the bits squared_distance gives for the row's
// values rounded to float: for every query length against the row length (shorter, equal,
// longer, not a multiple of eight), for row counts that leave a remainder after the groups of
// lanes, with NaN, infinities, -0.0 and doubles beyond float range among the values.
template <class T>
void check_against_one_by_one() {
    std::mt19937 rng(11);
    std::normal_distribution<double> value(0.0, 10.0);
    std::uniform_int_distribution<int> special(0, 100);
    auto component = [&]() -> T {
        switch (special(rng)) {
            case 0: return std::numeric_limits<T>::quiet_NaN();
            case 1: return -std::numeric_limits<T>::infinity();
            case 2: return T(-0.0);
            case 3: return sizeof(T) == sizeof(double) ? T(1e300) : T(3e38);
            case 4: return T(std::round(value(rng)));  // ties
            default: return T(value(rng));
        }
    };
    for (std::size_t columns : {0u, 1u, 7u, 8u, 13u, 384u}) {
        for (std::size_t query_length : {std::size_t{0}, columns / 2, columns, columns + 5}) {
            for (std::size_t rows : {0u, 1u, 15u, 16u, 33u, 100u}) {
                std::vector<T> values(rows * columns);
                for (T& x : values) x = component();
                std::vector<float> query(query_length);
                for (float& x : query) x = static_cast<float>(component());
                const RowMatrix matrix{values.data(),
                                       sizeof(T) == sizeof(float) ? RowMatrix::Element::F32 : RowMatrix::Element::F64,
                                       rows, columns};
                const std::vector<float> got = row_distances(query, matrix);
                ASSERT_EQ(got.size(), rows);
                for (std::size_t i = 0; i < rows; ++i) {
                    std::vector<float> row(columns);
                    for (std::size_t j = 0; j < columns; ++j) row[j] = static_cast<float>(values[i * columns + j]);
                    const float expected = squared_distance(query, row);
                    // Which NaN an addition of two NaNs keeps depends on the operand order the
                    // compiler picks for the instruction, so NaNs are compared as NaNs.
                    if (std::isnan(expected)) {
                        ASSERT_TRUE(std::isnan(got[i])) << "row " << i;
                        continue;
                    }
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected))
                        << "columns " << columns << ", query " << query_length << ", rows " << rows << ", row " << i;
                }
            }
        }
    }
}

TEST(RowDistances, FloatRowsMatchOneByOneBitForBit) { check_against_one_by_one<float>(); }

TEST(RowDistances, DoubleRowsRoundThenMatchOneByOneBitForBit) { check_against_one_by_one<double>(); }

}  // namespace
}  // namespace kestrune::router
