// The single-precision matrix product under matmul_2d.
#pragma once

#include <cstddef>

namespace kestrune::core {

// c[m x n] = a[m x k] . b[k x n], all row-major and contiguous; c is overwritten. Safe to call
// from several threads at once; runs on the calling thread. One-row products (every decode step)
// use our own product, which streams b once; the library reads it at well under bandwidth.
void sgemm_row_major(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c);

}  // namespace kestrune::core
