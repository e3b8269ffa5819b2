// Writes GGUF bytes field by field for the reader's tests, including files no writer would make.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrune::test {

// Each method appends to bytes and returns the builder, so a whole file is one chain. Nothing is
// checked, so counts, lengths and type tags can disagree with what follows them.
class GgufBuilder {
public:
    // The value's object bytes are copied with memcpy, so they are written in the host's byte
    // order with no padding between calls.
    template <class T>
    GgufBuilder& put(T v) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    GgufBuilder& u32(std::uint32_t v) { return put(v); }
    GgufBuilder& u64(std::uint64_t v) { return put(v); }
    // Writes a u64 byte length and then the raw bytes with no terminator; "k" takes nine bytes.
    GgufBuilder& str(const std::string& s) {
        u64(s.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    GgufBuilder& header(std::uint64_t tensors, std::uint64_t entries, std::uint32_t version = 3) {
        return u32(0x46554747).u32(version).u64(tensors).u64(entries);
    }
    // The tag is written before the value: 4 for a u32 and 8 for a string, as the reader's tests
    // decode them.
    GgufBuilder& kv_u32(const std::string& key, std::uint32_t v) { return str(key).u32(4).u32(v); }
    GgufBuilder& kv_str(const std::string& key, const std::string& v) { return str(key).u32(8).str(v); }
    // Dimensions are written in the order given, each as a u64 after a u32 count. The offset is
    // relative to the data section, not to the file.
    GgufBuilder& tensor(const std::string& name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
        str(name).u32(std::uint32_t(dims.size()));
        for (auto d : dims) u64(d);
        return u32(type).u64(offset);
    }
    // Rounds the size up to a multiple of alignment with zero bytes, so 4100 with 32 becomes 4128
    // and an aligned size stays as it is. Alignment must be non-zero.
    GgufBuilder& pad_to(std::size_t alignment) {
        bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, 0);
        return *this;
    }
    GgufBuilder& floats(const std::vector<float>& values) {
        for (float v : values) put(v);
        return *this;
    }

    // The file so far. Tests copy, resize, cut and read it directly.
    std::vector<std::uint8_t> bytes;
};

}  // namespace kestrune::test
