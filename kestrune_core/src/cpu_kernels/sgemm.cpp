#include "kestrune_core/src/cpu_kernels/sgemm.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "kestrune_core/src/cpu_kernels/row_product.h"

// Debian's serial BLIS (bench/sgemm_libraries.cpp chose it): it starts no thread, runs every
// call on the caller's thread and may be entered by several threads at once, at close to the
// single-thread speed of the serial OpenBLAS, which may not. Its typed interface is called
// rather than CBLAS, so that a cblas_sgemm of another library loaded into the host process can
// never take the call. The runtime package ships no header: the two entry points used are
// declared here, with BLIS's 64-bit integers (checked at the first product).
extern "C" {
void bli_sgemm(int transa, int transb, std::int64_t m, std::int64_t n, std::int64_t k, const float* alpha,
               const float* a, std::int64_t row_stride_a, std::int64_t column_stride_a, const float* b,
               std::int64_t row_stride_b, std::int64_t column_stride_b, const float* beta, float* c,
               std::int64_t row_stride_c, std::int64_t column_stride_c);
std::int64_t bli_info_get_int_type_size();
}

namespace kestrune::core {

namespace {

constexpr int kNoTranspose = 0;

std::int64_t blis_dimension(std::size_t value) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::length_error("matmul_2d: dimension " + std::to_string(value) + " does not fit in 64 bits");
    }
    return static_cast<std::int64_t>(value);
}

void require_64_bit_blis() {
    static const std::int64_t bits = bli_info_get_int_type_size();
    if (bits != 64) {
        throw std::logic_error("matmul_2d: the BLIS library counts in " + std::to_string(bits) +
                               "-bit integers, 64 expected");
    }
}

}  // namespace

void sgemm_row_major(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0f;
        return;
    }
    if (m == 1) {
        vector_matrix_product(a, b, k, n, c);
        return;
    }
    require_64_bit_blis();
    const std::int64_t mi = blis_dimension(m), ni = blis_dimension(n), ki = blis_dimension(k);
    const float one = 1.0f, zero = 0.0f;
    bli_sgemm(kNoTranspose, kNoTranspose, mi, ni, ki, &one, a, ki, 1, b, ni, 1, &zero, c, ni, 1);
}

}  // namespace kestrune::core
