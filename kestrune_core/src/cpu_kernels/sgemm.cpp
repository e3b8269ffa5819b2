#include "kestrune_core/src/cpu_kernels/sgemm.h"

#include "kestrune_core/src/cpu_kernels/row_product.h"

#include <cblas.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrune::core {

namespace {

// Debian's serial OpenBLAS starts no thread and runs on the caller, but it is built without
// locking: two threads inside it at once share its work buffers and get wrong results. Calls
// are serialised here; the one-row products of decoding do not take this lock.
std::mutex openblas_mutex;

int blas_dimension(std::size_t value) {
    if (value > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("matmul_2d: dimension " + std::to_string(value) + " does not fit in 32 bits");
    }
    return static_cast<int>(value);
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
    const int mi = blas_dimension(m), ni = blas_dimension(n), ki = blas_dimension(k);
    std::lock_guard lock(openblas_mutex);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, ni, ki, 1.0f, a, ki, b, ni, 0.0f, c, ni);
}

}  // namespace kestrune::core
