// The CUDA C source of one kernel variant: the CUDA prelude, the variant's values as macros and
// the portable kernel body. Compile-time value `id` is KR_VALUE_<id>: ids 0 to 2 are the
// workgroup size, then the kernel's compiled values (declarations.h) from id 3 on.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "common/result.h"
#include "kestrune_core/src/kernels/runtime.h"

namespace kestrune::kernels {

// The embedded text "prelude_cuda.h" or "<module>.kernel"; empty when there is none.
std::string_view embedded_kernel_text(std::string_view name);

// The complete source of the task's variant. Fails when a compiled value cannot be derived
// (a division by zero) or the kernel's body is missing.
Result<std::string, std::string> cuda_source(const KernelTask& task);

// Shared memory the variant declares, in bytes: flash attention's (head_dim + 4) floats; none
// for the element kernels.
std::uint32_t declared_shared_bytes(const KernelTask& task);

// The entry's single parameter as the CUDA prelude declares it, a structure passed by value: a
// device address per tensor, then each tensor's checked length, the scalars and one spare word.
// Packed in the C layout of a 64-bit host (8-byte addresses, 4-byte words, the size rounded up to
// the addresses' alignment), which is the structure's layout on the device too; the result is the
// one buffer the launch hands the driver.
std::vector<std::byte> kernel_arguments(std::span<const std::uint64_t> pointers, std::span<const std::uint32_t> lengths,
                                        std::span<const std::uint32_t> scalars);

}  // namespace kestrune::kernels
