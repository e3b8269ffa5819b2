// The six portable kernels as declared once for every runtime: name, source module, how many
// input tensors, scalars and compile-time values each takes, and the values a variant derives on
// the host from its compile-time values (only their results enter the compiled code).
//
// Compile-time values are fixed by a model's shapes (head size, head counts, row lengths), so a
// client compiles a bounded set of variants per model. What changes from call to call (a start
// position, a prompt's row count, an element count, sequence lengths) is a runtime scalar: a
// compile-time value there would compile a new variant per generated token or prompt length.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrune::kernels {

enum class Kernel { FlashAttention, SiluMul, Rmsnorm, Rope, Softmax, Matmul };
enum class KernelRuntime { Cuda, Wgpu };

struct KernelDeclaration {
    Kernel kernel;
    std::string_view name;       // "silu_mul_kernel"
    std::string_view module;     // "silu": kestrune_core/src/kernels/silu.kernel
    std::string_view task_type;  // "SiluMulKernel"
    std::uint32_t inputs;        // input tensors; one output tensor follows them
    std::uint32_t scalars;
    std::uint32_t compile_time_values;
};

const KernelDeclaration& declaration(Kernel kernel);

// "silu_mul_kernel_f32": the kernel's name, "_" and the element type.
std::string entry_name(Kernel kernel);

// "_kestrune_core::kernels::silu::silu_mul_kernel::SiluMulKernel<f32, WgpuRuntime>": labels a
// compiled variant; no part of its identity.
std::string task_name(Kernel kernel, KernelRuntime runtime);

// The compile-time values as the compiled code sees them: the declared ones in order, then the
// host-computed ones (rmsnorm: 1 / dim as float bits; rope: n_heads * half; flash attention:
// n_heads / n_kv_heads and the scale chosen by head_dim, as float bits). A division by zero or an
// overflow fails the compilation with its text.
Result<std::vector<std::uint32_t>, std::string> compiled_values(Kernel kernel, std::span<const std::uint32_t> values);

// Flash attention's score scale for head_dim: 1/sqrt(96), 1/sqrt(64), else 1/sqrt(128), as the
// single-precision constants 0.10206207, 0.125 and 0.08838835.
float attention_scale(std::uint32_t head_dim);

}  // namespace kestrune::kernels
