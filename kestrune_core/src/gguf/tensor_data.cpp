/*
 * Finds a tensor's byte range in the opened model file and reads slices of it. locate_tensor
 * computes the element count and byte size with checked arithmetic and adds the tensor's offset to
 * the file's data offset. It returns a TensorExtent only when that whole range ends within the
 * file. read_tensor_bytes then reads any sub-range, checked against the extent rather than the
 * file, and host_shape reverses the stored dimension order.
 */
#include "kestrune_core/src/gguf/tensor_data.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/checked.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

namespace {

// Bytes the tensor's n elements occupy: whole blocks for the dequantizable block types, 4 per
// element for every other type. None on 64-bit overflow.
std::optional<std::uint64_t> tensor_byte_size(GgmlType type, std::uint64_t n) {
    // Types with a block layout are sized by dequantized_source_bytes; any other type at 4 bytes
    // per element, so n = 10 gives 40 bytes.
    if (auto layout = block_layout(type)) return dequantized_source_bytes(*layout, n);
    return checked_mul(n, 4);
}

}  // namespace

Result<TensorExtent, WeightLoadError> locate_tensor(std::string_view name, const std::vector<TensorInfo>& tensors,
                                                    const GgufMmap& file) {
    // Linear search, so with duplicate names the first entry wins. The extent keeps a pointer into
    // `tensors`, so the vector must outlive it and not reallocate.
    auto it = std::find_if(tensors.begin(), tensors.end(), [&](const TensorInfo& t) { return t.name == name; });
    if (it == tensors.end()) return err(WeightLoadError::tensor_not_found(std::string(name)));
    const TensorInfo& info = *it;

    // Starting at 1 gives a tensor with no dimensions one element; an overflowing product leaves n
    // empty, and an empty n yields no size below.
    std::optional<std::uint64_t> n = 1;
    for (std::uint64_t d : info.dims) n = checked_mul(n, d);
    const auto size = n ? tensor_byte_size(info.ggml_type, *n) : std::nullopt;
    const auto start = checked_add(file.data_offset(), info.offset);
    const auto end = size ? checked_add(start, *size) : std::nullopt;
    // An overflow in the count, the size, the start or the end lands here, before any comparison
    // with the file length.
    if (!start || !end) {
        return err(WeightLoadError::gguf(GgufError::io("Tensor data out of bounds: " + info.name +
                                                       " does not fit in 64-bit offsets (file size " +
                                                       std::to_string(file.len()) + ")")));
    }
    // An extent ending exactly at the file length passes: start 1000, size 24, length 1024 is
    // accepted.
    if (*end > file.len()) {
        return err(WeightLoadError::gguf(GgufError::io("Tensor data out of bounds: offset " + std::to_string(*start) +
                                                       ".." + std::to_string(*end) + " exceeds file size " +
                                                       std::to_string(file.len()))));
    }
    return TensorExtent{&info, *n, *start, *size};
}

Status<WeightLoadError> read_tensor_bytes(const GgufMmap& file, const TensorExtent& tensor, std::uint64_t from,
                                          std::span<std::uint8_t> out) {
    // Tests `from` first so that tensor.bytes - from cannot wrap: with bytes 100, from 90 and 20
    // bytes asked, 20 > 10 is an error.
    if (from > tensor.bytes || out.size() > tensor.bytes - from) {
        return err(WeightLoadError::gguf(GgufError::io("Tensor data out of bounds: bytes " + std::to_string(from) + ".." +
                                                       std::to_string(from + out.size()) + " of " + tensor.info->name +
                                                       ", which holds " + std::to_string(tensor.bytes))));
    }
    // Cannot overflow: the range lies inside the extent, whose end was checked against the file
    // length when it was located.
    auto read = file.read_at(tensor.start + from, out);
    if (!read) return err(WeightLoadError::file_read(std::move(read).error()));
    return {};
}

// Stored dimensions come innermost first, so dims {4096, 32000} become the shape {32000, 4096}.
Shape host_shape(const TensorInfo& info) { return Shape(info.dims.rbegin(), info.dims.rend()); }

}  // namespace kestrune::core
