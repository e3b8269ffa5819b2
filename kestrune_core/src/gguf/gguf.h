// GGUF files (versions 2 and 3): the parsed header and the typed metadata getters.
//
// Layout, all integers little-endian: magic "GGUF", version u32, tensor count u64, metadata
// count u64; the metadata entries (key string, value type u32, value); the tensor descriptions
// (name, dimension count u32, dimensions u64 innermost first, type u32, offset u64 relative to
// the data section); zero padding up to the alignment (general.alignment, default 32); the data
// section. A string is a u64 byte count and the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/quant/ggml_type.h"
#include "kestrune_core/src/gguf/error.h"
#include "kestrune_core/src/tensor.h"

namespace kestrune::core {

inline constexpr std::uint32_t kGgufMagic = 0x46554747;  // "GGUF" read as little-endian u32
inline constexpr std::uint64_t kDefaultAlignment = 32;

// Metadata value type codes.
enum class GgufValueType : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7, String = 8, Array = 9,
    U64 = 10, I64 = 11, F64 = 12,
};

struct GgufValue;

// The elements of an array value, all of one type, kept in their encoded form: fixed-width
// values as their little-endian bytes, texts as strings. Held this way, an element claims about
// as many bytes as it takes in the file, so a file cannot make the reader allocate far beyond
// its own size.
class GgufArray {
public:
    GgufArray() = default;
    // Fixed-width elements of element_type (not String or Array): width x count bytes.
    static GgufArray from_encoded(std::uint32_t element_type, std::vector<std::uint8_t> bytes);
    static GgufArray of_strings(std::vector<std::string> strings);
    // An array of no elements; its element type is not examined.
    static GgufArray empty(std::uint32_t element_type);

    std::uint32_t element_type() const { return element_type_; }
    std::size_t size() const;
    GgufValue at(std::size_t index) const;

    bool operator==(const GgufArray& other) const = default;

private:
    std::uint32_t element_type_ = 0;
    std::vector<std::uint8_t> encoded_;  // fixed-width elements
    std::vector<std::string> strings_;   // String elements
};

// Bytes of one fixed-width value of a type; 0 for String and Array (and unknown codes).
std::size_t fixed_width(std::uint32_t type);

// One metadata value; the variant's index is the value type code.
struct GgufValue {
    std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
                 std::string, GgufArray, std::uint64_t, std::int64_t, double>
        value;

    GgufValueType type() const { return static_cast<GgufValueType>(value.index()); }
    bool operator==(const GgufValue& other) const = default;
};

struct TensorInfo {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost (fastest-varying) first, as stored
    GgmlType ggml_type;
    std::uint64_t offset;  // relative to the data section
};

using GgufMetadata = std::unordered_map<std::string, GgufValue>;

class GgufMmap;

struct GgufFile {
    std::uint32_t version = 0;
    GgufMetadata metadata;
    std::vector<TensorInfo> tensors;  // in file order
    std::uint64_t data_offset = 0;    // absolute file offset of the data section

    // Parses the header of a file, read through an 8 KiB buffer.
    static Result<GgufFile, GgufError> parse_file(const std::filesystem::path& path);
    // Parses a header held in memory (the same rules).
    static Result<GgufFile, GgufError> parse_bytes(std::span<const std::uint8_t> bytes);

    // The first tensor of that name as 32-bit floats, shaped outermost first (its dimensions
    // reversed), read from the model file.
    static Result<Tensor, WeightLoadError> tensor_f32(std::string_view name, const std::vector<TensorInfo>& tensors,
                                                      const GgufMmap& mmap);
};

// The value of a key when it holds that type; absent for a missing key or any other type.
std::optional<std::uint32_t> metadata_u32(const GgufMetadata& metadata, const std::string& key);
std::optional<float> metadata_f32(const GgufMetadata& metadata, const std::string& key);
const std::string* metadata_string(const GgufMetadata& metadata, const std::string& key);

}  // namespace kestrune::core
