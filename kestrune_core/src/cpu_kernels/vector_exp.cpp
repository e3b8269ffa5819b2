#include "kestrune_core/src/cpu_kernels/vector_exp.h"

#include <immintrin.h>

#include <cmath>

// GCC 12's AVX-512 headers build the pass-through operand of max, min, roundscale and scalef
// from an intentionally undefined vector, which -Wuninitialized reports inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace kestrune::core {

namespace {

void exp_shifted_plain(float* x, std::size_t n, float shift) {
    for (std::size_t i = 0; i < n; ++i) x[i] = std::exp(x[i] - shift);
}

// exp(v) = 2^k · e^r with k = round(v / ln 2) and r = v − k·ln 2 (ln 2 split in two parts so
// that r is exact), e^r by a degree-7 polynomial on |r| <= ln2/2, and 2^k applied by scalef,
// which also rounds into the subnormal range and saturates to 0 and infinity.
__attribute__((target("avx512f"))) __m512 exp_avx512(__m512 v) {
    // Below -104 the result is 0 and above 89 infinity; clamping keeps k in range. max and min
    // return their second operand for a NaN, so NaN passes through.
    v = _mm512_max_ps(_mm512_set1_ps(-104.0f), v);
    v = _mm512_min_ps(_mm512_set1_ps(89.0f), v);
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_sub_ps(v, _mm512_mul_ps(k, _mm512_set1_ps(0.693359375f)));
    r = _mm512_sub_ps(r, _mm512_mul_ps(k, _mm512_set1_ps(-2.12194440e-4f)));
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(p, r), r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, k);
}

__attribute__((target("avx512f"))) void exp_shifted_avx512(float* x, std::size_t n, float shift) {
    const __m512 s = _mm512_set1_ps(shift);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, exp_avx512(_mm512_sub_ps(_mm512_loadu_ps(x + i), s)));
    if (i < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(x + i, mask, exp_avx512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + i), s)));
    }
}

void silu_times_plain(float* gate, const float* up, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gate[i] = up[i] * ((1.0f / (std::exp(-gate[i]) + 1.0f)) * gate[i]);
}

__attribute__((target("avx512f"))) __m512 silu_times_avx512(__m512 g, __m512 u) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), g));
    return _mm512_mul_ps(u, _mm512_mul_ps(_mm512_div_ps(one, _mm512_add_ps(e, one)), g));
}

__attribute__((target("avx512f"))) void silu_times_avx512(float* gate, const float* up, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(gate + i, silu_times_avx512(_mm512_loadu_ps(gate + i), _mm512_loadu_ps(up + i)));
    }
    if (i < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 r = silu_times_avx512(_mm512_maskz_loadu_ps(mask, gate + i), _mm512_maskz_loadu_ps(mask, up + i));
        _mm512_mask_storeu_ps(gate + i, mask, r);
    }
}

VectorExpIsa best_isa() { return isa_supported(VectorExpIsa::Avx512) ? VectorExpIsa::Avx512 : VectorExpIsa::Plain; }

}  // namespace

bool isa_supported(VectorExpIsa isa) {
    __builtin_cpu_init();
    return isa == VectorExpIsa::Plain || __builtin_cpu_supports("avx512f");
}

void exp_shifted_on(VectorExpIsa isa, float* x, std::size_t n, float shift) {
    isa == VectorExpIsa::Avx512 ? exp_shifted_avx512(x, n, shift) : exp_shifted_plain(x, n, shift);
}

void silu_times_on(VectorExpIsa isa, float* gate, const float* up, std::size_t n) {
    isa == VectorExpIsa::Avx512 ? silu_times_avx512(gate, up, n) : silu_times_plain(gate, up, n);
}

void exp_shifted(float* x, std::size_t n, float shift) {
    static const VectorExpIsa isa = best_isa();
    exp_shifted_on(isa, x, n, shift);
}

void silu_times(float* gate, const float* up, std::size_t n) {
    static const VectorExpIsa isa = best_isa();
    silu_times_on(isa, gate, up, n);
}

}  // namespace kestrune::core

#pragma GCC diagnostic pop
