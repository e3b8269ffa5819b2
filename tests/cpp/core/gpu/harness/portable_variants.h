// The portable kernels' CUDA variants built as host C++ for the harness (tests only), one
// translation unit per variant with its compile-time values baked in as NVRTC's source has them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cpp/core/gpu/harness/harness.h"

namespace kestrune::test::gpu {

struct PortableVariant {
    std::string kernel;                   // "flash_attention_kernel"
    std::vector<std::uint32_t> values;    // the declared compile-time values
    std::vector<std::uint32_t> compiled;  // KR_VALUE_3 onwards as the unit saw them (floats as bits)
    // Runs the entry with the driver's parameter array: params[0] points at the argument block.
    LaunchStatus (*launch)(const LaunchConfig& config, void* const* params);
};

const std::vector<PortableVariant>& portable_variants();

}  // namespace kestrune::test::gpu
