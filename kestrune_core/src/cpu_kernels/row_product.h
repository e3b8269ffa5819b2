// The one-row product of a decode step: out[n] = x[k] · W[k, n], W row-major [k][n].
//
// A general matrix product reads the weights of a one-row product well below memory bandwidth;
// this one streams W's rows once, in order, adding each row's contribution into the output row
// (so every output value is summed in row order), vectorised for the processor at run time.
#pragma once

#include <cstddef>

namespace kestrune::core {

// out must hold n values and is overwritten; row i of W starts at w + i * row_stride
// (row_stride >= n; 0 means n).
void vector_matrix_product(const float* x, const float* w, std::size_t k, std::size_t n, float* out,
                           std::size_t row_stride = 0);

// The instruction sets the product is written for; vector_matrix_product takes the best one the
// processor has. All give the same bits: the _on form lets tests check each path they can run.
enum class RowProductIsa { Plain, Avx2, Avx512 };
bool isa_supported(RowProductIsa isa);
void vector_matrix_product_on(RowProductIsa isa, const float* x, const float* w, std::size_t k, std::size_t n,
                              float* out, std::size_t row_stride = 0);

}  // namespace kestrune::core

namespace kestrune::core {

// The same product for several rows at once: outs[r][0..n) = xs[r] · W for r < rows, each
// output summed over W's rows in order exactly as vector_matrix_product sums it (the same
// bits); W's rows are read once per group of rows instead of once per row.
void rows_times_matrix(std::size_t rows, const float* const* xs, const float* w, std::size_t k, std::size_t n,
                       std::size_t row_stride, float* const* outs);
// The bodies of one instruction set, as vector_matrix_product_on runs them.
void rows_times_matrix_on(RowProductIsa isa, std::size_t rows, const float* const* xs, const float* w, std::size_t k,
                          std::size_t n, std::size_t row_stride, float* const* outs);

}  // namespace kestrune::core
