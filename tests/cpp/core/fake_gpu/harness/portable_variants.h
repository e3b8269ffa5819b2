// The portable kernels' CUDA variants built as host C++ for the harness (tests only): one
// translation unit per identity, generated at build time from the very source the CUDA client
// hands to NVRTC for it (portable_variant_units.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cpp/core/fake_gpu/harness/harness.h"

namespace kestrune::test {

struct PortableVariant {
    std::string kernel;                   // "flash_attention_kernel"
    std::string module;                   // "flash_attn"
    Dim3 workgroup_size;
    std::vector<std::uint32_t> values;    // the declared compile-time values
    std::vector<std::uint32_t> compiled;  // KR_VALUE_3 onwards as the unit saw them (floats as bits)
    std::uint32_t tensors = 0;            // tensor parameters, inputs then the output
    std::uint32_t scalars = 0;
    std::string_view source;              // the CUDA C source the unit was compiled from
    // Runs the entry with the driver's parameter array: params[0] points at the argument block.
    LaunchStatus (*launch)(const LaunchConfig& config, void* const* params);
};

const std::vector<PortableVariant>& portable_variants();

// The variant compiled from exactly `source`, or null.
const PortableVariant* portable_variant_of_source(std::string_view source);

}  // namespace kestrune::test
