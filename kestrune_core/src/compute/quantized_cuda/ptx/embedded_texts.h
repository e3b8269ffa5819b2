// The committed PTX text of each kernel module, <name>_ptx (defined in a source generated at
// build time).
#pragma once

#include <string_view>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_modules.h"

namespace kestrune::core::ptx {

#define KESTRUNE_DECLARE_PTX_TEXT(name, cc, rule) extern const std::string_view name##_ptx;
KESTRUNE_PTX_MODULES(KESTRUNE_DECLARE_PTX_TEXT)
#undef KESTRUNE_DECLARE_PTX_TEXT

}  // namespace kestrune::core::ptx
