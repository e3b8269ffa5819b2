/*
 * Holds one declaration per Kernel and derives each variant's host-computed values. declaration()
 * indexes kDeclarations by the enum's value, so the table's rows must stay in the enum's order.
 * Names for entries, tasks and errors are built from a row's text. compiled_values checks the
 * count of values, copies the declared ones and appends the derived ones.
 */
#include "kestrune_core/src/kernels/declarations.h"

#include <array>
#include <bit>

namespace kestrune::kernels {

namespace {

// Fields in order are kernel, name, module, task type, inputs, scalars and compile-time values.
// For example, rmsnorm takes 2 inputs, no scalars and 1 compile-time value.
constexpr std::array<KernelDeclaration, 6> kDeclarations = {{
    {Kernel::FlashAttention, "flash_attention_kernel", "flash_attn", "FlashAttentionKernel", 3, 4, 3},
    {Kernel::SiluMul, "silu_mul_kernel", "silu", "SiluMulKernel", 2, 1, 0},
    {Kernel::Rmsnorm, "rmsnorm_kernel", "rmsnorm", "RmsnormKernel", 2, 0, 1},
    {Kernel::Rope, "rope_kernel", "rope_gpu", "RopeKernel", 3, 1, 3},
    {Kernel::Softmax, "softmax_kernel", "softmax", "SoftmaxKernel", 1, 0, 1},
    {Kernel::Matmul, "matmul_kernel", "matmul", "MatmulKernel", 2, 1, 2},
}};

std::string division_by_zero(Kernel kernel) { return std::string(declaration(kernel).name) + ": division by zero"; }

}  // namespace

const KernelDeclaration& declaration(Kernel kernel) { return kDeclarations[static_cast<std::size_t>(kernel)]; }

std::string entry_name(Kernel kernel) { return std::string(declaration(kernel).name) + "_f32"; }

std::string task_name(Kernel kernel, KernelRuntime runtime) {
    const auto& d = declaration(kernel);
    // Only Cuda maps to "CudaRuntime"; every other runtime reads "WgpuRuntime".
    return "_kestrune_core::kernels::" + std::string(d.module) + "::" + std::string(d.name) +
           "::" + std::string(d.task_type) + "<f32, " + (runtime == KernelRuntime::Cuda ? "CudaRuntime" : "WgpuRuntime") +
           ">";
}

float attention_scale(std::uint32_t head_dim) {
    // Any head_dim other than 96 or 64, including 80, gets the 128 constant.
    if (head_dim == 96) return 0.10206207f;
    if (head_dim == 64) return 0.125f;
    return 0.08838835f;
}

Result<std::vector<std::uint32_t>, std::string> compiled_values(Kernel kernel, std::span<const std::uint32_t> values) {
    if (values.size() != declaration(kernel).compile_time_values) {
        return err(std::string(declaration(kernel).name) + ": wrong number of compile-time values");
    }
    std::vector<std::uint32_t> out(values.begin(), values.end());
    switch (kernel) {
        case Kernel::Rmsnorm:
            if (values[0] == 0) return err(division_by_zero(kernel));
            // A dim of 4096 appends the bit pattern of 1/4096 as the second value.
            out.push_back(std::bit_cast<std::uint32_t>(1.0f / static_cast<float>(values[0])));
            break;
        case Kernel::Rope: {
            // The product is taken in 64 bits so an overflow is caught. For example, 65536 heads
            // times 65536 halves is 2^32 and fails, while 32 times 64 gives 2048.
            const std::uint64_t pairs = std::uint64_t{values[0]} * values[2];
            if (pairs > UINT32_MAX) return err(std::string("rope_kernel: n_heads x half does not fit in 32 bits"));
            if (pairs == 0) return err(division_by_zero(kernel));
            out.push_back(static_cast<std::uint32_t>(pairs));
            break;
        }
        case Kernel::FlashAttention:
            if (values[2] == 0) return err(division_by_zero(kernel));
            // A quotient of zero is refused too, so 4 heads over 8 KV heads gives 0 and fails.
            // With 32 and 8, the appended ratio is 4, followed by the scale's bits.
            if (values[1] / values[2] == 0) return err(division_by_zero(kernel));
            out.push_back(values[1] / values[2]);
            out.push_back(std::bit_cast<std::uint32_t>(attention_scale(values[0])));
            break;
        case Kernel::SiluMul:
        case Kernel::Softmax:
        case Kernel::Matmul: break;
    }
    return out;
}

}  // namespace kestrune::kernels
