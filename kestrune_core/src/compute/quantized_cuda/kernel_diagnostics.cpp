/*
 * Builds the kernel_diagnostics JSON by string concatenation, with keys written in sorted order.
 * The 32-bit record is a fixed string. The quantized record asks the backend which module entries
 * loaded and picks the dispatch path from the MMA route first, then dp4a, then the scalar kernels.
 */
#include "kestrune_core/src/compute/quantized_cuda/kernel_diagnostics.h"

#include "kestrune_core/src/compute/quantized_cuda/backend.h"

namespace kestrune::core {

namespace {

const char* json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string f32_kernel_diagnostics() {
    return R"({"backend":"f32-cpu","dispatch_path":"cpu","dp4a_matmul":false,"mma_tensor_core":false})";
}

std::string quantized_kernel_diagnostics(const QuantizedCudaBackend& backend) {
    // Reports the MMA entry itself, so mma_tensor_core can be true while the dispatch path is dp4a
    // or f32 because the quantizer did not load.
    const bool mma = backend.has_function("q4k_mma", "q4k_matmul_mma");
    // The path the products take: a tensor-core kernel without its quantizer never runs.
    const char* path = backend.mma_route()         ? "MMA tensor core (prefill) + dp4a (decode)"
                       : backend.dp4a_available() ? "dp4a (INT8)"
                                                  : "f32 (scalar)";
    return std::string(R"({"backend":"quantized-cuda","dispatch_path":")") + path + R"(","dp4a_matmul":)" +
           json_bool(backend.dp4a_available()) + R"(,"fused_bias_rope":)" +
           json_bool(backend.has_function("fused", "fused_bias_rope_f32")) + R"(,"fused_residual_norm":)" +
           json_bool(backend.has_function("fused_rn", "fused_residual_norm_f32")) + R"(,"mma_tensor_core":)" +
           json_bool(mma) + R"(,"q4k_matmul_f32":)" + json_bool(backend.has_function("q4k", "q4k_matmul_f32")) +
           R"(,"q6k_matmul_f32":)" + json_bool(backend.has_function("q6k", "q6k_matmul_f32")) + "}";
}

}  // namespace kestrune::core
