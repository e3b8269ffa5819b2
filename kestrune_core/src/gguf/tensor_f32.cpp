// Loading one named tensor of a GGUF file as 32-bit floats.
#include <algorithm>
#include <optional>

#include "common/checked.h"
#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

namespace {

// Bytes the tensor's n elements occupy: whole blocks for the dequantizable block types, 2 per
// element for F16, 4 for F32 and every other type. None on 64-bit overflow.
std::optional<std::uint64_t> tensor_byte_size(GgmlType type, std::uint64_t n) {
    if (auto layout = block_layout(type)) return dequantized_source_bytes(*layout, n);
    return checked_mul(n, 4);
}

}  // namespace

Result<Tensor, WeightLoadError> GgufFile::tensor_f32(std::string_view name, const std::vector<TensorInfo>& tensors,
                                                     const GgufMmap& mmap) {
    auto it = std::find_if(tensors.begin(), tensors.end(), [&](const TensorInfo& t) { return t.name == name; });
    if (it == tensors.end()) return err(WeightLoadError::tensor_not_found(std::string(name)));
    const TensorInfo& info = *it;

    std::optional<std::uint64_t> n = 1;
    for (std::uint64_t d : info.dims) n = checked_mul(n, d);
    const auto size = n ? tensor_byte_size(info.ggml_type, *n) : std::nullopt;
    const auto start = checked_add(mmap.data_offset(), info.offset);
    const auto end = size ? checked_add(start, *size) : std::nullopt;
    if (!start || !end) {
        return err(WeightLoadError::gguf(GgufError::io(
            "Tensor data out of bounds: " + info.name + " does not fit in 64-bit offsets (file size " +
            std::to_string(mmap.len()) + ")")));
    }
    if (*end > mmap.len()) {
        return err(WeightLoadError::gguf(GgufError::io("Tensor data out of bounds: offset " + std::to_string(*start) +
                                                       ".." + std::to_string(*end) + " exceeds file size " +
                                                       std::to_string(mmap.len()))));
    }

    auto values = dequantize(mmap.bytes().subspan(*start, *end - *start), info.ggml_type, *n);
    if (!values) return err(WeightLoadError::dequantization(std::move(values).error()));
    Tensor t;
    t.data = std::move(values).value();
    t.shape.assign(info.dims.rbegin(), info.dims.rend());
    return t;
}

}  // namespace kestrune::core
