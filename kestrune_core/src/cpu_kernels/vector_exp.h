// exp over runs of floats, vectorised where the processor allows: attention's softmax takes one
// exponential per visible key and the feed-forward block one per value, and libm's scalar expf
// was a third of attention's time.
#pragma once

#include <cstddef>

namespace kestrune::core {

// x[i] = exp(x[i] - shift) for i < n. On processors with AVX-512 a polynomial within about one
// unit in the last place of the exact value (0 for -inf, NaN kept), else libm's expf.
void exp_shifted(float* x, std::size_t n, float shift);

// gate[i] = up[i] * ((1 / (exp(-gate[i]) + 1)) * gate[i]) for i < n, the SiLU product of the
// feed-forward block, with the exponential above.
void silu_times(float* gate, const float* up, std::size_t n);

// The instruction sets the two are written for; exp_shifted and silu_times take the best one the
// processor has. The _on forms run the body named, which the processor must support: tests check
// each body they can run.
enum class VectorExpIsa { Plain, Avx512 };
bool isa_supported(VectorExpIsa isa);
void exp_shifted_on(VectorExpIsa isa, float* x, std::size_t n, float shift);
void silu_times_on(VectorExpIsa isa, float* gate, const float* up, std::size_t n);

}  // namespace kestrune::core
