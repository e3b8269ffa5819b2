// The harness's kernels by entry name, launched from the parameter array a driver launch passes,
// with the parameter kinds their host signatures have (for a fake driver to check launches).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_set.h"
#include "tests/cpp/core/fake_gpu/harness/harness.h"

namespace kestrune::test {

struct KernelEntryLauncher {
    std::string_view name;
    std::vector<core::ptx::ParamKind> params;
    LaunchStatus (*launch)(const LaunchConfig& config, void* const* params);
};

std::span<const KernelEntryLauncher> kernel_entry_launchers();

const KernelEntryLauncher* find_kernel_entry_launcher(std::string_view name);

}  // namespace kestrune::test
