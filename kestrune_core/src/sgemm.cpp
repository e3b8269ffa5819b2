#include "kestrune_core/src/sgemm.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrune::core {

namespace {

// Debian's serial OpenBLAS starts no thread and runs on the caller, but it is built without
// locking: two threads inside it at once share its work buffers and get wrong results. Calls
// are serialised here; the one-row products of decoding do not take this lock.
std::mutex openblas_mutex;

int blas_dimension(std::size_t value) {
    if (value > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("matmul_2d: dimension " + std::to_string(value) + " does not fit in 32 bits");
    }
    return static_cast<int>(value);
}

// out[0..n) += row[0..k) . b[k x n] over a slice of columns with row stride ldb. Four rows of b
// per pass: each out[j] still receives its products one by one in index order (the same
// additions as one row at a time), with a quarter of the loads and stores of out.
__attribute__((target_clones("avx512f", "avx2", "default")))
void add_row_times_slice(std::size_t n, std::size_t k, const float* row, const float* b, std::size_t ldb, float* out) {
    std::size_t p = 0;
    for (; p + 4 <= k; p += 4) {
        const float r0 = row[p], r1 = row[p + 1], r2 = row[p + 2], r3 = row[p + 3];
        const float* b0 = b + p * ldb;
        const float* b1 = b0 + ldb;
        const float* b2 = b1 + ldb;
        const float* b3 = b2 + ldb;
        for (std::size_t j = 0; j < n; ++j) out[j] = (((out[j] + r0 * b0[j]) + r1 * b1[j]) + r2 * b2[j]) + r3 * b3[j];
    }
    for (; p < k; ++p) {
        const float scale = row[p];
        const float* b_row = b + p * ldb;
        for (std::size_t j = 0; j < n; ++j) out[j] += scale * b_row[j];
    }
}

}  // namespace

void row_times_matrix(std::size_t n, std::size_t k, const float* row, const float* b, float* out) {
    // Slices of columns small enough that their part of out stays in the first-level cache
    // while b streams past.
    constexpr std::size_t kSlice = 2048;
    for (std::size_t j = 0; j < n; ++j) out[j] = 0.0f;
    for (std::size_t j0 = 0; j0 < n; j0 += kSlice) {
        add_row_times_slice(std::min(kSlice, n - j0), k, row, b + j0, n, out + j0);
    }
}

void sgemm_row_major(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0f;
        return;
    }
    if (m == 1) {
        row_times_matrix(n, k, a, b, c);
        return;
    }
    const int mi = blas_dimension(m), ni = blas_dimension(n), ki = blas_dimension(k);
    std::lock_guard lock(openblas_mutex);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, ni, ki, 1.0f, a, ki, b, ni, 0.0f, c, ni);
}

}  // namespace kestrune::core
