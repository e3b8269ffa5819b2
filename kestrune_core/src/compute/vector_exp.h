// exp over a run of floats, vectorised where the processor allows: attention's softmax takes
// one exponential per visible key, and libm's scalar expf was a third of its time.
#pragma once

#include <cstddef>

namespace kestrune::core {

// x[i] = exp(x[i] - shift) for i < n. On processors with AVX-512 a polynomial within about one
// unit in the last place of the exact value (0 for -inf, NaN kept), else libm's expf.
void exp_shifted(float* x, std::size_t n, float shift);

}  // namespace kestrune::core
