/*
 * Computes out = x times w for a k-length vector x and a k by n row-major matrix w, and separately
 * adds a scaled vector into another. The product zeroes out, then adds each weight row scaled by
 * its x value into it. It calls an AVX-512, AVX2 or scalar routine, chosen once by a CPU feature
 * check on the first call. The vector routines sweep eight rows at a time and hand the leftover
 * rows to the scalar loop.
 */
#include "kestrune_core/src/compute/row_product.h"

#include <immintrin.h>

#include <algorithm>

namespace kestrune::core {

namespace {

// Eight weight rows per sweep: eight sequential read streams, and the output row loaded and
// stored once per eight rows. Each stream is prefetched 512 bytes ahead; measured on a Xeon,
// this reads the weights at the rate of a plain streaming read, the hardware prefetcher alone
// at about two thirds of it.
constexpr std::size_t kRows = 8;
// Counted in floats: 128 floats of 4 bytes are the 512 bytes.
constexpr std::size_t kPrefetchFloats = 128;

// Every path computes out[j] = (((out[j] + x0*w0[j]) + x1*w1[j]) + ...) with separate roundings,
// so all give the same bits.
void tail_rows(const float* x, const float* w, std::size_t from, std::size_t k, std::size_t n, float* out) {
    // Adds rows from through k - 1 one at a time; the fallback path calls it with from 0, so there
    // it computes the whole product.
    for (std::size_t i = from; i < k; ++i) {
        const float* r = w + i * n;
        const float xi = x[i];
        for (std::size_t j = 0; j < n; ++j) out[j] = out[j] + xi * r[j];
    }
}

// In each sweep, a 16-float slice of out is loaded once, the eight scaled rows are added in q
// order, and the slice is stored once. Example: k 20 runs sweeps at i 0 and 8, then tail_rows
// handles rows 16 to 19.
__attribute__((target("avx512f"))) void accumulate_avx512(const float* x, const float* w, std::size_t k,
                                                            std::size_t n, float* out) {
    std::size_t i = 0;
    for (; i + kRows <= k; i += kRows) {
        const float* r = w + i * n;
        __m512 xs[kRows];
        for (std::size_t q = 0; q < kRows; ++q) xs[q] = _mm512_set1_ps(x[i + q]);
        std::size_t j = 0;
        // Columns past the last full group of 16 fall to the scalar loop below; n 20 gives one
        // vector group and four scalar columns.
        for (; j + 16 <= n; j += 16) {
            __m512 o = _mm512_loadu_ps(out + j);
            for (std::size_t q = 0; q < kRows; ++q) {
                const float* row = r + q * n + j;
                _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchFloats), _MM_HINT_T0);
                o = _mm512_add_ps(o, _mm512_mul_ps(xs[q], _mm512_loadu_ps(row)));
            }
            _mm512_storeu_ps(out + j, o);
        }
        // Keeps the same per-column order as the vector lanes: out[j], then rows i through i + 7
        // added one at a time.
        for (; j < n; ++j) {
            float o = out[j];
            for (std::size_t q = 0; q < kRows; ++q) o = o + x[i + q] * r[q * n + j];
            out[j] = o;
        }
    }
    tail_rows(x, w, i, k, n, out);
}

__attribute__((target("avx2"))) void accumulate_avx2(const float* x, const float* w, std::size_t k, std::size_t n,
                                                       float* out) {
    std::size_t i = 0;
    for (; i + kRows <= k; i += kRows) {
        const float* r = w + i * n;
        __m256 xs[kRows];
        for (std::size_t q = 0; q < kRows; ++q) xs[q] = _mm256_set1_ps(x[i + q]);
        std::size_t j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256 o = _mm256_loadu_ps(out + j);
            for (std::size_t q = 0; q < kRows; ++q) {
                const float* row = r + q * n + j;
                // A 256-bit load covers 32 bytes, so prefetching only on every other group issues
                // one prefetch per 64 bytes of each row, as the AVX-512 loop does.
                if (j % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchFloats), _MM_HINT_T0);
                o = _mm256_add_ps(o, _mm256_mul_ps(xs[q], _mm256_loadu_ps(row)));
            }
            _mm256_storeu_ps(out + j, o);
        }
        for (; j < n; ++j) {
            float o = out[j];
            for (std::size_t q = 0; q < kRows; ++q) o = o + x[i + q] * r[q * n + j];
            out[j] = o;
        }
    }
    tail_rows(x, w, i, k, n, out);
}

using Accumulate = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

Accumulate pick_accumulate() {
    // The feature checks need __builtin_cpu_init to have run first. The capture-less lambda
    // converts to the plain Accumulate pointer.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return accumulate_avx512;
    if (__builtin_cpu_supports("avx2")) return accumulate_avx2;
    return [](const float* x, const float* w, std::size_t k, std::size_t n, float* out) { tail_rows(x, w, 0, k, n, out); };
}

}  // namespace

void vector_matrix_product(const float* x, const float* w, std::size_t k, std::size_t n, float* out) {
    // As a static local, this is initialized once on the first call, thread-safely by the
    // language, so the CPU check is never repeated.
    static const Accumulate accumulate = pick_accumulate();
    std::fill_n(out, n, 0.0f);
    // out is zeroed before this return, so k 0 yields n zeros, and n 0 writes nothing.
    if (k == 0 || n == 0) return;
    accumulate(x, w, k, n, out);
}

}  // namespace kestrune::core

namespace kestrune::core {

// target_clones builds AVX-512, AVX2 and default versions of this loop and runs the one suited to
// the CPU. __restrict lets the compiler vectorize on the assumption that dst and src do not
// overlap; n 0 leaves dst untouched.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_scaled(float* __restrict dst,
                                                                          const float* __restrict src, float a,
                                                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] + a * src[i];
}

}  // namespace kestrune::core
