// The committed PTX text of each kernel module (defined in a source generated at build time).
#pragma once

#include <string_view>

namespace kestrune::core::ptx {

extern const std::string_view q4k_ptx;
extern const std::string_view q6k_ptx;
extern const std::string_view elem_ptx;
extern const std::string_view attn_ptx;
extern const std::string_view prefill_attn_ptx;
extern const std::string_view q4k_dp4a_ptx;
extern const std::string_view q8_quant_ptx;
extern const std::string_view q4k_mma_ptx;
extern const std::string_view fused_ptx;
extern const std::string_view fused_rn_ptx;
extern const std::string_view fused_np_ptx;

}  // namespace kestrune::core::ptx
