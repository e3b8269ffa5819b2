// Dequantization of GGML block types into 32-bit floats: F32, F16, Q5_0, Q8_0, Q4_K, Q5_K and
// Q6_K. Layouts and element orders are GGML's; all fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/quant/ggml_type.h"

namespace kestrune::core {

class QuantError {
public:
    enum class Kind { UnsupportedType, InvalidBlockSize };

    static QuantError unsupported_type(GgmlType type) { return QuantError(Kind::UnsupportedType, type, 0, 0); }
    static QuantError invalid_block_size(std::size_t expected, std::size_t got) {
        return QuantError(Kind::InvalidBlockSize, GgmlType::F32, expected, got);
    }

    Kind kind() const { return kind_; }
    GgmlType type() const { return type_; }
    std::size_t expected() const { return expected_; }
    std::size_t got() const { return got_; }
    std::string display() const;

private:
    QuantError(Kind kind, GgmlType type, std::size_t expected, std::size_t got)
        : kind_(kind), type_(type), expected_(expected), got_(got) {}

    Kind kind_;
    GgmlType type_;
    std::size_t expected_;
    std::size_t got_;
};

// Elements and bytes of one block of a type the host can dequantize; none for other types.
struct BlockLayout {
    std::size_t elements;
    std::size_t bytes;
};
std::optional<BlockLayout> block_layout(GgmlType type);

// Bytes that n elements of a dequantizable type occupy (whole blocks), or none on overflow.
std::optional<std::size_t> dequantized_source_bytes(BlockLayout layout, std::size_t n);

// n floats from the bytes of a tensor of the given type. More bytes than needed are ignored.
Result<std::vector<float>, QuantError> dequantize(std::span<const std::uint8_t> bytes, GgmlType type, std::size_t n);

// The same into storage the caller owns: out.size() floats from the bytes.
Status<QuantError> dequantize_into(std::span<const std::uint8_t> bytes, GgmlType type, std::span<float> out);

}  // namespace kestrune::core
