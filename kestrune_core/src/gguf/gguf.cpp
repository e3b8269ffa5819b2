/*
 * Parses a GGUF header from a ByteSource, either a file or bytes in memory, into a GgufFile. It
 * reads the magic and version, then the metadata entries, then the tensor descriptions, and
 * finally rounds the position up to the alignment to find the data section. Parser reads every
 * field in file order through read, read_string and read_value. Before it sizes any vector from a
 * count in the input, it calls check_count against the bytes the source has left, so a forged
 * count fails as an early end of input. Array values stay encoded in a GgufArray, and at decodes
 * them one element at a time; the metadata getters return a value only when the stored variant
 * holds the requested type.
 */
#include "kestrune_core/src/gguf/gguf.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/utf8.h"
#include "kestrune_core/src/gguf/reader.h"

namespace kestrune::core {

// Widths follow the value type codes. A code outside the enum falls out of the switch to 0, as
// String and Array do, so 0 always means not fixed-width.
std::size_t fixed_width(std::uint32_t type) {
    switch (static_cast<GgufValueType>(type)) {
        case GgufValueType::U8: case GgufValueType::I8: case GgufValueType::Bool: return 1;
        case GgufValueType::U16: case GgufValueType::I16: return 2;
        case GgufValueType::U32: case GgufValueType::I32: case GgufValueType::F32: return 4;
        case GgufValueType::U64: case GgufValueType::I64: case GgufValueType::F64: return 8;
        case GgufValueType::String: case GgufValueType::Array: return 0;
    }
    return 0;
}

// Bool bytes are normalised to 0 or 1 here, so two arrays read with different true bytes (say 0x01
// and 0xFF) compare equal under the defaulted operator==.
GgufArray GgufArray::from_encoded(std::uint32_t element_type, std::vector<std::uint8_t> bytes) {
    GgufArray a;
    a.element_type_ = element_type;
    a.encoded_ = std::move(bytes);
    if (element_type == static_cast<std::uint32_t>(GgufValueType::Bool)) {
        for (auto& b : a.encoded_) b = b != 0;  // any non-zero byte is true
    }
    return a;
}

GgufArray GgufArray::of_strings(std::vector<std::string> strings) {
    GgufArray a;
    a.element_type_ = static_cast<std::uint32_t>(GgufValueType::String);
    a.strings_ = std::move(strings);
    return a;
}

// The element type is kept exactly as read, even an invalid one, because read_value builds empty
// arrays before it checks the type.
GgufArray GgufArray::empty(std::uint32_t element_type) {
    GgufArray a;
    a.element_type_ = element_type;
    return a;
}

// For fixed-width types the count is the encoded bytes divided by the width, so 12 bytes of U32
// give 3; otherwise it is the number of strings.
std::size_t GgufArray::size() const {
    const std::size_t width = fixed_width(element_type_);
    return width ? encoded_.size() / width : strings_.size();
}

namespace {

// Decodes element index from the sizeof(T) bytes that start at index times sizeof(T); index must
// be below size().
template <class T>
GgufValue decode_at(const std::vector<std::uint8_t>& encoded, std::size_t index) {
    T v;
    std::memcpy(&v, encoded.data() + index * sizeof(T), sizeof(T));  // little-endian host
    return GgufValue{v};
}

}  // namespace

GgufValue GgufArray::at(std::size_t index) const {
    switch (static_cast<GgufValueType>(element_type_)) {
        case GgufValueType::U8: return decode_at<std::uint8_t>(encoded_, index);
        case GgufValueType::I8: return decode_at<std::int8_t>(encoded_, index);
        case GgufValueType::U16: return decode_at<std::uint16_t>(encoded_, index);
        case GgufValueType::I16: return decode_at<std::int16_t>(encoded_, index);
        case GgufValueType::U32: return decode_at<std::uint32_t>(encoded_, index);
        case GgufValueType::I32: return decode_at<std::int32_t>(encoded_, index);
        case GgufValueType::F32: return decode_at<float>(encoded_, index);
        case GgufValueType::Bool: return GgufValue{encoded_.at(index) != 0};
        case GgufValueType::U64: return decode_at<std::uint64_t>(encoded_, index);
        case GgufValueType::I64: return decode_at<std::int64_t>(encoded_, index);
        case GgufValueType::F64: return decode_at<double>(encoded_, index);
        case GgufValueType::String: return GgufValue{strings_.at(index)};
        // Array elements are never stored, because read_value refuses element type 9 whenever
        // count is not zero. This case and unknown codes therefore give a default GgufValue, which
        // holds a u8 zero.
        case GgufValueType::Array: break;
    }
    return GgufValue{};
}

namespace {

// Smallest tensor description: empty name, no dimensions, type and offset.
constexpr std::uint64_t kMinDescription = 8 + 4 + 4 + 8;

// Holds only a reference to the source, and each read advances it, so the reads must follow file
// order and one Parser parses one header.
class Parser {
public:
    explicit Parser(ByteSource& in) : in_(in) {}

    Result<GgufFile, GgufError> parse();

private:
    // Reads sizeof(T) bytes into a raw buffer first, so a short input fails with the source's
    // error and leaves out unchanged.
    template <class T>
    Status<GgufError> read(T& out) {
        std::uint8_t raw[sizeof(T)];
        if (auto s = in_.read_exact(raw); !s) return s;
        std::memcpy(&out, raw, sizeof(T));  // the format and this host are little-endian
        return {};
    }

    // A count of items of at least `item_size` bytes each must fit in the bytes left. Items that
    // can fail otherwise than by ending the file early (metadata entries, tensor descriptions)
    // are checked at one byte each, so that the first bad item is still the error reported.
    Status<GgufError> check_count(std::uint64_t count, std::uint64_t item_size) {
        // Dividing remaining by item_size, instead of multiplying count by it, keeps a huge count
        // from overflowing. For example, with 100 bytes left and a width of 8, any count above 12
        // fails.
        if (count > in_.remaining() / item_size) return err(GgufError::io(kUnexpectedEof));
        return {};
    }

    Status<GgufError> read_string(std::string& out);
    Status<GgufError> read_value(std::uint32_t type, GgufValue& out);

    ByteSource& in_;
};

// The length is checked against the bytes left before the buffer is allocated; the bytes are then
// converted with utf8_lossy.
Status<GgufError> Parser::read_string(std::string& out) {
    std::uint64_t len = 0;
    KESTRUNE_TRY(read(len));
    KESTRUNE_TRY(check_count(len, 1));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len));
    KESTRUNE_TRY(in_.read_exact(bytes));
    out = utf8_lossy(bytes);
    return {};
}

Status<GgufError> Parser::read_value(std::uint32_t type, GgufValue& out) {
    switch (static_cast<GgufValueType>(type)) {
// Each scalar case reads one value of its C++ type and emplaces that alternative, whose variant
// index equals the type code.
#define KESTRUNE_SCALAR(CODE, TYPE)                 \
    case GgufValueType::CODE: {                     \
        TYPE v{};                                   \
        KESTRUNE_TRY(read(v));                      \
        out.value.emplace<TYPE>(v);                 \
        return {};                                  \
    }
        KESTRUNE_SCALAR(U8, std::uint8_t)
        KESTRUNE_SCALAR(I8, std::int8_t)
        KESTRUNE_SCALAR(U16, std::uint16_t)
        KESTRUNE_SCALAR(I16, std::int16_t)
        KESTRUNE_SCALAR(U32, std::uint32_t)
        KESTRUNE_SCALAR(I32, std::int32_t)
        KESTRUNE_SCALAR(F32, float)
        KESTRUNE_SCALAR(U64, std::uint64_t)
        KESTRUNE_SCALAR(I64, std::int64_t)
        KESTRUNE_SCALAR(F64, double)
#undef KESTRUNE_SCALAR
        case GgufValueType::Bool: {
            // The value is stored as one byte, and any non-zero byte becomes true.
            std::uint8_t v = 0;
            KESTRUNE_TRY(read(v));
            out.value.emplace<bool>(v != 0);
            return {};
        }
        case GgufValueType::String: {
            std::string s;
            KESTRUNE_TRY(read_string(s));
            out.value.emplace<std::string>(std::move(s));
            return {};
        }
        case GgufValueType::Array: {
            std::uint32_t element_type = 0;
            std::uint64_t count = 0;
            KESTRUNE_TRY(read(element_type));
            KESTRUNE_TRY(read(count));
            // An empty array returns before its element type is checked, so any element type code
            // is accepted when count is 0.
            if (count == 0) {
                out.value.emplace<GgufArray>(GgufArray::empty(element_type));
                return {};
            }
            // Nested arrays (code 9) and codes above 12 are refused, which leaves codes 0 to 8 and
            // 10 to 12.
            if (element_type == 9 || element_type > 12) return err(GgufError::invalid_value_type(element_type));
            // The bytes for count times width must be left in the input; for example, 5 U16
            // elements need 10 bytes.
            if (const std::size_t width = fixed_width(element_type); width != 0) {
                KESTRUNE_TRY(check_count(count, width));
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * width);
                KESTRUNE_TRY(in_.read_exact(bytes));
                out.value.emplace<GgufArray>(GgufArray::from_encoded(element_type, std::move(bytes)));
                return {};
            }
            KESTRUNE_TRY(check_count(count, 8));  // each text has at least its length field
            std::vector<std::string> strings(static_cast<std::size_t>(count));
            for (auto& text : strings) KESTRUNE_TRY(read_string(text));
            out.value.emplace<GgufArray>(GgufArray::of_strings(std::move(strings)));
            return {};
        }
    }
    return err(GgufError::invalid_value_type(type));
}

// Header fields are read in the layout's order: magic, version, tensor count, then metadata count.
Result<GgufFile, GgufError> Parser::parse() {
    GgufFile file;
    std::uint32_t magic = 0;
    KESTRUNE_TRY(read(magic));
    // The magic is checked before anything else is read, so input that is not GGUF reports the
    // code it starts with.
    if (magic != kGgufMagic) return err(GgufError::invalid_magic(kGgufMagic, magic));
    KESTRUNE_TRY(read(file.version));
    if (file.version != 2 && file.version != 3) return err(GgufError::unsupported_version(file.version));
    std::uint64_t tensor_count = 0, metadata_count = 0;
    KESTRUNE_TRY(read(tensor_count));
    KESTRUNE_TRY(read(metadata_count));

    // At one byte per entry, a count fails here only when it exceeds the bytes left; for example,
    // 1000 entries with 500 bytes left fail at once.
    KESTRUNE_TRY(check_count(metadata_count, 1));
    for (std::uint64_t i = 0; i < metadata_count; ++i) {
        std::string key;
        KESTRUNE_TRY(read_string(key));
        std::uint32_t type = 0;
        KESTRUNE_TRY(read(type));
        GgufValue value;
        KESTRUNE_TRY(read_value(type, value));
        file.metadata.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps the last
    }

    KESTRUNE_TRY(check_count(tensor_count, 1));
    // Room for what the rest of the input can hold, not for what the count claims.
    file.tensors.reserve(static_cast<std::size_t>(std::min(tensor_count, in_.remaining() / kMinDescription)));
    for (std::uint64_t i = 0; i < tensor_count; ++i) {
        TensorInfo info{};
        KESTRUNE_TRY(read_string(info.name));
        std::uint32_t n_dims = 0;
        KESTRUNE_TRY(read(n_dims));
        // Each dimension is a u64, so n_dims is checked at eight bytes each before dims is
        // resized.
        KESTRUNE_TRY(check_count(n_dims, 8));
        info.dims.resize(n_dims);
        for (auto& d : info.dims) KESTRUNE_TRY(read(d));
        std::uint32_t code = 0;
        KESTRUNE_TRY(read(code));
        // An unknown tensor type code is reported as an invalid value type that carries the code.
        const auto type = ggml_type_from_u32(code);
        if (!type) return err(GgufError::invalid_value_type(code));
        info.ggml_type = *type;
        KESTRUNE_TRY(read(info.offset));
        file.tensors.push_back(std::move(info));
    }

    std::uint64_t alignment = kDefaultAlignment;
    // general.alignment counts only when it is stored as a u32. Under any other type, metadata_u32
    // returns nothing and the default of 32 is used.
    if (auto a = metadata_u32(file.metadata, "general.alignment")) {
        // Zero and values that are not powers of two, such as 48, are refused; 64 is accepted.
        if (*a == 0 || !std::has_single_bit(*a)) {
            return err(GgufError::config("general.alignment " + std::to_string(*a) + " is not a power of two"));
        }
        alignment = *a;
    }
    // The position is at most the input's size, so rounding it up cannot overflow.
    const std::uint64_t pos = in_.position();
    // Rounds up to the next multiple of the alignment: position 1001 with alignment 32 gives 1024,
    // and a position already at 1024 stays 1024.
    file.data_offset = (pos + alignment - 1) / alignment * alignment;
    return file;
}


}  // namespace

// A file that cannot be opened fails with its open error before any parsing starts.
Result<GgufFile, GgufError> GgufFile::parse_file(const std::filesystem::path& path) {
    auto source = FileSource::open(path);
    if (!source) return err(std::move(source).error());
    return Parser(*source).parse();
}

Result<GgufFile, GgufError> GgufFile::parse_bytes(std::span<const std::uint8_t> bytes) {
    MemorySource source(bytes);
    return Parser(source).parse();
}

// A key stored under another type, such as a u64, returns nothing rather than a converted value.
std::optional<std::uint32_t> metadata_u32(const GgufMetadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    if (auto* v = std::get_if<std::uint32_t>(&it->second.value)) return *v;
    return std::nullopt;
}

std::optional<float> metadata_f32(const GgufMetadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    if (auto* v = std::get_if<float>(&it->second.value)) return *v;
    return std::nullopt;
}

// The pointer refers into metadata, so it is valid only while that map entry exists. It is null
// for a missing key or for a value that is not a string.
const std::string* metadata_string(const GgufMetadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return nullptr;
    return std::get_if<std::string>(&it->second.value);
}

}  // namespace kestrune::core
