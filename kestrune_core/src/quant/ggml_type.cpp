/*
 * Maps raw GGUF type codes to GgmlType and to display names through kNames, indexed by code. A
 * null entry marks a gap that is not a type.
 */
#include "kestrune_core/src/quant/ggml_type.h"

namespace kestrune::core {

namespace {

// Display names by code; nullptr where a code is not a type.
constexpr const char* kNames[] = {
    "F32", "F16", "Q4_0", "Q4_1", nullptr, nullptr, "Q5_0", "Q5_1", "Q8_0", "Q8_1",
    "Q2K", "Q3K", "Q4K", "Q5K", "Q6K", nullptr, "Iq2Xxs", "Iq2Xs", "Iq3Xxs", "Iq1S",
    "Iq4Nl", "Iq3S", "Iq2S", "Iq4Xs", "I8", "I16", "I32", "I64", "F64", "Iq1M",
};
// 30 entries, so 29 is the highest code accepted.
constexpr std::uint32_t kCodeCount = sizeof(kNames) / sizeof(kNames[0]);

}  // namespace

std::optional<GgmlType> ggml_type_from_u32(std::uint32_t code) {
    if (code >= kCodeCount || kNames[code] == nullptr) return std::nullopt;
    return static_cast<GgmlType>(code);
}

const char* ggml_type_name(GgmlType type) {
    const auto code = static_cast<std::uint32_t>(type);
    // A GgmlType cast from a gap or out-of-range code, such as 4, prints as "unknown".
    return code < kCodeCount && kNames[code] ? kNames[code] : "unknown";
}

}  // namespace kestrune::core
