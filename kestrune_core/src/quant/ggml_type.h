// GGML element and block type codes, as stored in GGUF tensor descriptions.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrune::core {

enum class GgmlType : std::uint32_t {
    F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8, Q8_1 = 9,
    Q2K = 10, Q3K = 11, Q4K = 12, Q5K = 13, Q6K = 14,
    Iq2Xxs = 16, Iq2Xs = 17, Iq3Xxs = 18, Iq1S = 19, Iq4Nl = 20, Iq3S = 21, Iq2S = 22, Iq4Xs = 23,
    I8 = 24, I16 = 25, I32 = 26, I64 = 27, F64 = 28, Iq1M = 29,
};

// The type of a known code; none for 4, 5, 15 and every code above 29.
std::optional<GgmlType> ggml_type_from_u32(std::uint32_t code);

// The display name used in error texts: "Q4K", not "Q4_K".
const char* ggml_type_name(GgmlType type);

}  // namespace kestrune::core
