// The one-row product of a decode step: out[n] = x[k] · W[k, n], W row-major [k][n].
//
// A general matrix product reads the weights of a one-row product well below memory bandwidth;
// this one streams W's rows once, in order, adding each row's contribution into the output row
// (so every output value is summed in row order), vectorised for the processor at run time.
#pragma once

#include <cstddef>

namespace kestrune::core {

// out must hold n values and is overwritten; w holds k * n values.
void vector_matrix_product(const float* x, const float* w, std::size_t k, std::size_t n, float* out);

}  // namespace kestrune::core

namespace kestrune::core {

// dst[i] = dst[i] + a * src[i] for i < n, vectorised for the processor at run time.
void add_scaled(float* dst, const float* src, float a, std::size_t n);

}  // namespace kestrune::core
