#include "router_core/src/row_distances.h"

#include <algorithm>

#include "router_core/src/knn.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrune::router {

namespace {

constexpr std::size_t kLanes = 8;

template <class T>
const T* row_at(const RowMatrix& matrix, std::size_t row) {
    return static_cast<const T*>(matrix.data) + row * matrix.columns;
}

// Rows from `first` on, one at a time: each row's leading m components as floats, measured by
// squared_distance.
template <class T>
void rows_one_by_one(std::span<const float> query, const RowMatrix& matrix, std::size_t first, std::size_t m,
                     std::vector<float>& out) {
    std::vector<float> row(m);
    for (std::size_t i = first; i < matrix.rows; ++i) {
        const T* values = row_at<T>(matrix, i);
        std::transform(values, values + m, row.begin(), [](T x) { return static_cast<float>(x); });
        out.push_back(squared_distance(query.first(m), row));
    }
}

#if defined(__x86_64__)

__attribute__((target("avx2"), always_inline)) inline __m256 load_eight(const float* p) { return _mm256_loadu_ps(p); }

// Rounded to float as a cast rounds (to nearest, under the default rounding mode).
__attribute__((target("avx2"), always_inline)) inline __m256 load_eight(const double* p) {
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(p + 4)), _mm256_cvtpd_ps(_mm256_loadu_pd(p)));
}

// sum + (q - column)^2 in every lane, each operation rounded on its own.
__attribute__((target("avx2"), always_inline)) inline __m256 add_square(__m256 sum, float q, __m256 column) {
    const __m256 d = _mm256_sub_ps(_mm256_set1_ps(q), column);
    return _mm256_add_ps(sum, _mm256_mul_ps(d, d));
}

// Adds eight components (j to j + 7) of eight rows into their lanes. The components of each row
// are loaded at once and transposed in registers into eight columns (column t holds component
// j + t of every row), which are then added in order: each lane sums its own row in index order.
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256 add_eight_components(__m256 sum, const float* query, const T* const* r,
                                                                   std::size_t j) {
    const __m256 v0 = load_eight(r[0] + j), v1 = load_eight(r[1] + j);
    const __m256 v2 = load_eight(r[2] + j), v3 = load_eight(r[3] + j);
    const __m256 v4 = load_eight(r[4] + j), v5 = load_eight(r[5] + j);
    const __m256 v6 = load_eight(r[6] + j), v7 = load_eight(r[7] + j);
    const __m256 a0 = _mm256_unpacklo_ps(v0, v1), a1 = _mm256_unpackhi_ps(v0, v1);
    const __m256 a2 = _mm256_unpacklo_ps(v2, v3), a3 = _mm256_unpackhi_ps(v2, v3);
    const __m256 a4 = _mm256_unpacklo_ps(v4, v5), a5 = _mm256_unpackhi_ps(v4, v5);
    const __m256 a6 = _mm256_unpacklo_ps(v6, v7), a7 = _mm256_unpackhi_ps(v6, v7);
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
    sum = add_square(sum, query[j + 0], _mm256_permute2f128_ps(b0, b4, 0x20));
    sum = add_square(sum, query[j + 1], _mm256_permute2f128_ps(b1, b5, 0x20));
    sum = add_square(sum, query[j + 2], _mm256_permute2f128_ps(b2, b6, 0x20));
    sum = add_square(sum, query[j + 3], _mm256_permute2f128_ps(b3, b7, 0x20));
    sum = add_square(sum, query[j + 4], _mm256_permute2f128_ps(b0, b4, 0x31));
    sum = add_square(sum, query[j + 5], _mm256_permute2f128_ps(b1, b5, 0x31));
    sum = add_square(sum, query[j + 6], _mm256_permute2f128_ps(b2, b6, 0x31));
    sum = add_square(sum, query[j + 7], _mm256_permute2f128_ps(b3, b7, 0x31));
    return sum;
}

// Adds component j of eight rows into their lanes.
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256 add_one_component(__m256 sum, const float* query, const T* const* r,
                                                                std::size_t j) {
    const __m256 column =
        _mm256_setr_ps(static_cast<float>(r[0][j]), static_cast<float>(r[1][j]), static_cast<float>(r[2][j]),
                       static_cast<float>(r[3][j]), static_cast<float>(r[4][j]), static_cast<float>(r[5][j]),
                       static_cast<float>(r[6][j]), static_cast<float>(r[7][j]));
    return add_square(sum, query[j], column);
}

// Distances of 16 consecutive rows into out[0..16): two independent groups of eight, so that
// the two chains of additions overlap. The rows are read in an order the hardware prefetcher
// does not follow, so the bytes of the next rows ([next, next + next_bytes)) are asked for
// ahead, a few cache lines per step.
template <class T>
__attribute__((target("avx2"))) void sixteen_rows(const float* query, const T* first_row, std::size_t stride,
                                                  std::size_t m, float* out, const char* next,
                                                  std::size_t next_bytes) {
    const T* low[kLanes];
    const T* high[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        low[l] = first_row + l * stride;
        high[l] = first_row + (l + kLanes) * stride;
    }
    constexpr std::size_t kLine = 64;
    const std::size_t steps = m / kLanes;
    const std::size_t lines_per_step = steps == 0 ? 0 : (next_bytes / kLine + steps) / steps;
    std::size_t ahead = 0;
    __m256 low_sum = _mm256_set1_ps(-0.0f);
    __m256 high_sum = low_sum;
    std::size_t j = 0;
    for (; j + kLanes <= m; j += kLanes) {
        for (std::size_t p = 0; p < lines_per_step && ahead < next_bytes; ++p, ahead += kLine) {
            _mm_prefetch(next + ahead, _MM_HINT_T1);
        }
        low_sum = add_eight_components(low_sum, query, low, j);
        high_sum = add_eight_components(high_sum, query, high, j);
    }
    for (; j < m; ++j) {
        low_sum = add_one_component(low_sum, query, low, j);
        high_sum = add_one_component(high_sum, query, high, j);
    }
    _mm256_storeu_ps(out, low_sum);
    _mm256_storeu_ps(out + kLanes, high_sum);
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

#endif

template <class T>
void measure(std::span<const float> query, const RowMatrix& matrix, std::vector<float>& out) {
    const std::size_t m = std::min(query.size(), matrix.columns);
    std::size_t first_alone = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
        const std::size_t grouped = matrix.rows - matrix.rows % (2 * kLanes);
        out.resize(grouped);
        const std::size_t group_bytes = 2 * kLanes * matrix.columns * sizeof(T);
        for (std::size_t i = 0; i < grouped; i += 2 * kLanes) {
            // Measured on an 8-core x86-64 machine: asking ahead makes float rows about 1.5x
            // faster and double rows (twice the bytes per step) about 1.25x slower.
            const bool last = i + 2 * kLanes >= grouped || sizeof(T) != sizeof(float);
            sixteen_rows(query.data(), row_at<T>(matrix, i), matrix.columns, m, out.data() + i,
                         reinterpret_cast<const char*>(row_at<T>(matrix, last ? i : i + 2 * kLanes)),
                         last ? 0 : group_bytes);
        }
        first_alone = grouped;
    }
#endif
    rows_one_by_one<T>(query, matrix, first_alone, m, out);
}

}  // namespace

std::vector<float> row_distances(std::span<const float> query, const RowMatrix& matrix) {
    std::vector<float> out;
    out.reserve(matrix.rows);
    if (matrix.element == RowMatrix::Element::F32) {
        measure<float>(query, matrix, out);
    } else {
        measure<double>(query, matrix, out);
    }
    return out;
}

}  // namespace kestrune::router
