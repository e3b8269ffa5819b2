// The single-precision matrix product under matmul_2d.
#pragma once

#include <cstddef>

namespace kestrune::core {

// c[m x n] = a[m x k] . b[k x n], all row-major and contiguous; c is overwritten. Safe to call
// from several threads at once; runs on the calling thread.
void sgemm_row_major(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c);

// The one-row product of our own: out[n] = row[k] . b[k x n], adding each row of b into out in
// index order. Streams b once, which the libraries' products do not do at full bandwidth.
void row_times_matrix(std::size_t n, std::size_t k, const float* row, const float* b, float* out);

}  // namespace kestrune::core
