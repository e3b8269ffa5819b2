/*
 * Computes x · W for one input row or several, W row-major with an optional row stride, by adding
 * each weight row times its x value into an output that starts at zero. vector_matrix_product_on
 * zeroes the output, then hands the work to the AVX-512, AVX2 or scalar body that accumulate_for
 * picks. The vector bodies sweep eight weight rows at a time across the columns, and pass leftover
 * rows and columns to narrower code that keeps the same order of additions. rows_times_matrix
 * groups four input rows on AVX-512 so each weight load serves all four, and sends any other rows
 * through the one-row product. The public entry points choose an instruction set once, at their
 * first call.
 */
#include "kestrune_core/src/cpu_kernels/row_product.h"

#include <immintrin.h>

#include <algorithm>

namespace kestrune::core {

namespace {

// Eight weight rows per sweep: eight sequential read streams, and the output row loaded and
// stored once per eight rows. Each stream is prefetched 512 bytes ahead; measured on a Xeon,
// this reads the weights at the rate of a plain streaming read, the hardware prefetcher alone
// at about two thirds of it.
constexpr std::size_t kRows = 8;
// 128 floats are 512 bytes, the distance ahead of the current load that each row's prefetch
// reaches.
constexpr std::size_t kPrefetchFloats = 128;

// Every path computes out[j] = (((out[j] + x0*w0[j]) + x1*w1[j]) + ...) with separate roundings,
// so all give the same bits.
void tail_rows(const float* x, const float* w, std::size_t from, std::size_t k, std::size_t n, std::size_t stride,
               float* out) {
    // Rows from `from` to k are added one at a time, in row order; with from == 0 this is the
    // whole product.
    for (std::size_t i = from; i < k; ++i) {
        const float* r = w + i * stride;
        const float xi = x[i];
        for (std::size_t j = 0; j < n; ++j) out[j] = out[j] + xi * r[j];
    }
}

// Weights smaller than this are taken to sit in cache already (attention's keys and values):
// prefetching them only costs load slots.
constexpr std::size_t kPrefetchBytes = std::size_t{1} << 20;

// Prefetch is fixed at compile time, so the small-weights instantiation has no prefetch test
// inside the inner loop.
template <bool Prefetch>
__attribute__((target("avx512f"))) void accumulate_avx512_rows(const float* x, const float* w, std::size_t k,
                                                                 std::size_t n, std::size_t stride, float* out) {
    // Columns past the last whole vector are read and written under a mask.
    const __mmask16 tail = static_cast<__mmask16>((1u << (n % 16)) - 1);
    // For example, n = 37 gives whole = 32 and a tail mask of 0x1F for columns 32 to 36; when n is
    // a multiple of 16 the mask is 0 and the masked step is skipped.
    const std::size_t whole = n - n % 16;
    std::size_t i = 0;
    // For example, k = 20 runs two sweeps over rows 0 to 7 and 8 to 15, and the loop below then
    // adds rows 16 to 19 one at a time.
    for (; i + kRows <= k; i += kRows) {
        const float* r = w + i * stride;
        __m512 xs[kRows];
        for (std::size_t q = 0; q < kRows; ++q) xs[q] = _mm512_set1_ps(x[i + q]);
        for (std::size_t j = 0; j < whole; j += 16) {
            __m512 o = _mm512_loadu_ps(out + j);
            for (std::size_t q = 0; q < kRows; ++q) {
                const float* row = r + q * stride + j;
                // One prefetch per row per 16 floats, which is one 64-byte line each iteration.
                if constexpr (Prefetch) _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchFloats), _MM_HINT_T0);
                // A separate multiply and then an add, rather than a fused multiply-add, matching
                // the two roundings of tail_rows.
                o = _mm512_add_ps(o, _mm512_mul_ps(xs[q], _mm512_loadu_ps(row)));
            }
            _mm512_storeu_ps(out + j, o);
        }
        // Masked loads read zeros in the unused lanes and the masked store leaves out[n] and
        // beyond untouched.
        if (tail != 0) {
            __m512 o = _mm512_maskz_loadu_ps(tail, out + whole);
            for (std::size_t q = 0; q < kRows; ++q) {
                o = _mm512_add_ps(o, _mm512_mul_ps(xs[q], _mm512_maskz_loadu_ps(tail, r + q * stride + whole)));
            }
            _mm512_mask_storeu_ps(out + whole, tail, o);
        }
    }
    // Rows left over when k is not a multiple of eight, each read and written straight through the
    // output row.
    for (; i < k; ++i) {
        const float* r = w + i * stride;
        const __m512 xi = _mm512_set1_ps(x[i]);
        for (std::size_t j = 0; j < whole; j += 16) {
            _mm512_storeu_ps(out + j, _mm512_add_ps(_mm512_loadu_ps(out + j), _mm512_mul_ps(xi, _mm512_loadu_ps(r + j))));
        }
        if (tail != 0) {
            const __m512 o = _mm512_add_ps(_mm512_maskz_loadu_ps(tail, out + whole),
                                           _mm512_mul_ps(xi, _mm512_maskz_loadu_ps(tail, r + whole)));
            _mm512_mask_storeu_ps(out + whole, tail, o);
        }
    }
}

__attribute__((target("avx512f"))) void accumulate_avx512(const float* x, const float* w, std::size_t k,
                                                            std::size_t n, std::size_t stride, float* out) {
    // For example, 256 rows of 1024 floats come to exactly 1 MiB and take the prefetching
    // instantiation; the size counts the stride, so padded rows count too.
    if (k * stride * sizeof(float) >= kPrefetchBytes) {
        accumulate_avx512_rows<true>(x, w, k, n, stride, out);
    } else {
        accumulate_avx512_rows<false>(x, w, k, n, stride, out);
    }
}

// Unlike the AVX-512 body, this one always prefetches, whatever the size of W.
__attribute__((target("avx2"))) void accumulate_avx2(const float* x, const float* w, std::size_t k, std::size_t n,
                                                       std::size_t stride, float* out) {
    std::size_t i = 0;
    for (; i + kRows <= k; i += kRows) {
        const float* r = w + i * stride;
        __m256 xs[kRows];
        for (std::size_t q = 0; q < kRows; ++q) xs[q] = _mm256_set1_ps(x[i + q]);
        std::size_t j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256 o = _mm256_loadu_ps(out + j);
            for (std::size_t q = 0; q < kRows; ++q) {
                const float* row = r + q * stride + j;
                // Prefetching on every second 8-float vector gives one prefetch per 64 bytes of
                // each row.
                if (j % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchFloats), _MM_HINT_T0);
                o = _mm256_add_ps(o, _mm256_mul_ps(xs[q], _mm256_loadu_ps(row)));
            }
            _mm256_storeu_ps(out + j, o);
        }
        // Columns past the last multiple of 8 are summed in scalar code over the same eight rows,
        // in the same order.
        for (; j < n; ++j) {
            float o = out[j];
            for (std::size_t q = 0; q < kRows; ++q) o = o + x[i + q] * r[q * stride + j];
            out[j] = o;
        }
    }
    // Rows left over after the eight-row sweeps.
    tail_rows(x, w, i, k, n, stride, out);
}

using Accumulate = void (*)(const float*, const float*, std::size_t, std::size_t, std::size_t, float*);

// The scalar body, used when neither vector instruction set is chosen.
void accumulate_plain(const float* x, const float* w, std::size_t k, std::size_t n, std::size_t stride, float* out) {
    tail_rows(x, w, 0, k, n, stride, out);
}

// Plain, and any value outside the three enumerators, fall through to the scalar body.
Accumulate accumulate_for(RowProductIsa isa) {
    switch (isa) {
        case RowProductIsa::Avx512: return accumulate_avx512;
        case RowProductIsa::Avx2: return accumulate_avx2;
        case RowProductIsa::Plain: break;
    }
    return accumulate_plain;
}

RowProductIsa best_isa() {
    // The widest set is tried first, so a processor with AVX-512 never gets the AVX2 body.
    for (auto isa : {RowProductIsa::Avx512, RowProductIsa::Avx2}) {
        if (isa_supported(isa)) return isa;
    }
    return RowProductIsa::Plain;
}

}  // namespace

bool isa_supported(RowProductIsa isa) {
    // Initialising the processor feature data first makes the checks below valid even when this
    // runs during static initialisation.
    __builtin_cpu_init();
    switch (isa) {
        case RowProductIsa::Avx512: return __builtin_cpu_supports("avx512f");
        case RowProductIsa::Avx2: return __builtin_cpu_supports("avx2");
        case RowProductIsa::Plain: break;
    }
    // The scalar body needs no processor feature.
    return true;
}

void vector_matrix_product_on(RowProductIsa isa, const float* x, const float* w, std::size_t k, std::size_t n,
                              float* out, std::size_t row_stride) {
    // The output is zeroed before anything else, so k == 0 gives a row of zeros and n == 0 writes
    // nothing.
    std::fill_n(out, n, 0.0f);
    if (k == 0 || n == 0) return;
    // The bodies only add into out and take the resolved stride, so a row_stride of 0 is replaced
    // by n here.
    accumulate_for(isa)(x, w, k, n, row_stride == 0 ? n : row_stride, out);
}

void vector_matrix_product(const float* x, const float* w, std::size_t k, std::size_t n, float* out,
                           std::size_t row_stride) {
    // A function-local static, so best_isa runs once, at the first call, and later calls reuse its
    // answer.
    static const RowProductIsa isa = best_isa();
    vector_matrix_product_on(isa, x, w, k, n, out, row_stride);
}

}  // namespace kestrune::core

namespace kestrune::core {

namespace {

// Four rows by two vectors of columns: eight independent accumulators, enough to keep both
// vector units busy through the latency of the additions, and each weight load used four times.
constexpr std::size_t kGroup = 4;

// xs and outs each point at four consecutive entries; each block of columns is summed over all k
// rows before it is stored.
__attribute__((target("avx512f"))) void group_times_matrix_avx512(const float* const* xs, const float* w,
                                                                    std::size_t k, std::size_t n, std::size_t stride,
                                                                    float* const* outs) {
    const float *x0 = xs[0], *x1 = xs[1], *x2 = xs[2], *x3 = xs[3];
    std::size_t j = 0;
    // Full 32-column blocks, two vectors per row.
    for (; j + 32 <= n; j += 32) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (std::size_t i = 0; i < k; ++i) {
            const float* row = w + i * stride + j;
            const __m512 wa = _mm512_loadu_ps(row), wb = _mm512_loadu_ps(row + 16);
            const __m512 s0 = _mm512_set1_ps(x0[i]), s1 = _mm512_set1_ps(x1[i]);
            const __m512 s2 = _mm512_set1_ps(x2[i]), s3 = _mm512_set1_ps(x3[i]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(s0, wa));
            b0 = _mm512_add_ps(b0, _mm512_mul_ps(s0, wb));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(s1, wa));
            b1 = _mm512_add_ps(b1, _mm512_mul_ps(s1, wb));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(s2, wa));
            b2 = _mm512_add_ps(b2, _mm512_mul_ps(s2, wb));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(s3, wa));
            b3 = _mm512_add_ps(b3, _mm512_mul_ps(s3, wb));
        }
        _mm512_storeu_ps(outs[0] + j, a0), _mm512_storeu_ps(outs[0] + j + 16, b0);
        _mm512_storeu_ps(outs[1] + j, a1), _mm512_storeu_ps(outs[1] + j + 16, b1);
        _mm512_storeu_ps(outs[2] + j, a2), _mm512_storeu_ps(outs[2] + j + 16, b2);
        _mm512_storeu_ps(outs[3] + j, a3), _mm512_storeu_ps(outs[3] + j + 16, b3);
    }
    // At most two steps remain after the 32-column loop: n = 50 gives one full step at 32 with
    // mask 0xFFFF and one at 48 with mask 0x3.
    for (; j < n; j += 16) {
        const __mmask16 mask = n - j >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t i = 0; i < k; ++i) {
            const __m512 wa = _mm512_maskz_loadu_ps(mask, w + i * stride + j);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_set1_ps(x0[i]), wa));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_set1_ps(x1[i]), wa));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_set1_ps(x2[i]), wa));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_set1_ps(x3[i]), wa));
        }
        _mm512_mask_storeu_ps(outs[0] + j, mask, a0);
        _mm512_mask_storeu_ps(outs[1] + j, mask, a1);
        _mm512_mask_storeu_ps(outs[2] + j, mask, a2);
        _mm512_mask_storeu_ps(outs[3] + j, mask, a3);
    }
}

}  // namespace

// Ten rows, for example, run as groups 0 to 3 and 4 to 7 through the AVX-512 group body, and rows
// 8 and 9 through the one-row product.
void rows_times_matrix_on(RowProductIsa isa, std::size_t rows, const float* const* xs, const float* w, std::size_t k,
                          std::size_t n, std::size_t row_stride, float* const* outs) {
    const std::size_t stride = row_stride == 0 ? n : row_stride;
    std::size_t r = 0;
    // The accumulators start from 0 and add row after row, as vector_matrix_product does.
    if (isa == RowProductIsa::Avx512 && n > 0 && k > 0) {
        // Groups are taken only on AVX-512 and only for a non-empty W; any other set sends every
        // row to the one-row product below.
        for (; r + kGroup <= rows; r += kGroup) group_times_matrix_avx512(xs + r, w, k, n, stride, outs + r);
    }
    // The stride is passed already resolved, so a row_stride of 0 has become n.
    for (; r < rows; ++r) vector_matrix_product_on(isa, xs[r], w, k, n, outs[r], stride);
}

void rows_times_matrix(std::size_t rows, const float* const* xs, const float* w, std::size_t k, std::size_t n,
                       std::size_t row_stride, float* const* outs) {
    // A separate static from vector_matrix_product's, also set once at this function's first call.
    static const RowProductIsa isa = best_isa();
    rows_times_matrix_on(isa, rows, xs, w, k, n, row_stride, outs);
}

}  // namespace kestrune::core
