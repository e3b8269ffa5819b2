// The self-test's two complete products of a host x by a device weight, host tensors in and out.
#include <stdexcept>

#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

namespace {

// m is the row count of x and k its row length; n is the weight's row count, which becomes the
// product's column count.
struct ProductShape {
    std::uint64_t m, k, n;
};

// Throws std::logic_error rather than returning a GpuBackendError when x has fewer than two
// dimensions or the weight has no shape.
ProductShape product_shape(const Tensor& x, const QuantizedGpuTensor& weight) {
    if (x.shape.size() < 2) throw std::logic_error("matrix product input has fewer than two dimensions");
    if (weight.shape.empty()) throw std::logic_error("quantized weight has an empty shape");
    return {x.shape[0], x.shape[1], weight.shape[0]};
}

// Wraps downloaded values as an m by n host tensor, narrowing each count to size_t.
Tensor host_tensor(std::vector<float> values, const ProductShape& s) {
    return Tensor{std::move(values), {static_cast<std::size_t>(s.m), static_cast<std::size_t>(s.n)}};
}

}  // namespace

Result<Tensor, GpuBackendError> QuantizedCudaBackend::run_dp4a_matmul(const Tensor& x,
                                                                      const QuantizedGpuTensor& weight) {
    const ProductShape s = product_shape(x, weight);
    const bool q4k = weight.ggml_type == GgmlType::Q4K;
    // Only Q4_K and Q6_K have device kernels. A Q6_K weight, or a Q4_K weight without dp4a, needs
    // its module's f32 entry loaded, and the kernel check fails before x is uploaded.
    if (q4k || weight.ggml_type == GgmlType::Q6K) {
        if (!q4k || !dp4a_available_) {
            KESTRUNE_TRY(kernel(q4k ? "q4k" : "q6k", q4k ? "q4k_matmul_f32" : "q6k_matmul_f32",
                                "kernel function not loaded"));
        }
        KESTRUNE_TRY_ASSIGN(const DeviceBuffer input, upload(x.data));
        // dp4a serves only Q4_K; Q6_K always takes the f32 kernel.
        KESTRUNE_TRY_ASSIGN(const DeviceBuffer out, q4k && dp4a_available_
                                                        ? matmul_dp4a(input, weight, s.m, s.k)
                                                        : matmul_f32(input, weight, s.m, s.k, "kernel function not loaded"));
        KESTRUNE_TRY_ASSIGN(auto values, download(out));
        return host_tensor(std::move(values), s);
    }
    // The host route: the weight's bytes dequantized and multiplied on the calling thread.
    std::vector<std::uint8_t> bytes(weight.data.bytes());
    if (auto ok = device_->download(weight.data.address(), std::as_writable_bytes(std::span(bytes))); !ok) {
        return err(GpuBackendError::driver(std::move(ok).error()));
    }
    auto values = dequantize(bytes, weight.ggml_type, weight.num_elements);
    if (!values) return err(GpuBackendError::compute(values.error().display()));
    const std::size_t n = static_cast<std::size_t>(s.n);
    // Each of the n weight rows holds row values; when n is zero, row is set to 0 so the division
    // by n is never done.
    const std::size_t row = n == 0 ? 0 : values->size() / n;
    // Weight row r becomes column r of a row by n matrix, so matmul_2d multiplies x [m, k] by [k,
    // n]. Example: with n 2 and six values, row is 3, and value 4 (r 1, e 1) lands at index 3.
    Tensor transposed{std::vector<float>(values->size()), {row, n}};
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t e = 0; e < row; ++e) transposed.data[e * n + r] = (*values)[r * row + e];
    auto product = matmul_2d(x, transposed);
    if (!product) return err(GpuBackendError::compute(product.error().display()));
    return std::move(product).value();
}

// Takes the same upload, product and download path as the device branch above, with matmul_q4k_mma
// as the only product.
Result<Tensor, GpuBackendError> QuantizedCudaBackend::run_mma_matmul(const Tensor& x, const QuantizedGpuTensor& weight) {
    const ProductShape s = product_shape(x, weight);
    KESTRUNE_TRY_ASSIGN(const DeviceBuffer input, upload(x.data));
    KESTRUNE_TRY_ASSIGN(const DeviceBuffer out, matmul_q4k_mma(input, weight, s.m, s.k));
    KESTRUNE_TRY_ASSIGN(auto values, download(out));
    return host_tensor(std::move(values), s);
}

}  // namespace kestrune::core
