// Where a tensor's bytes lie in the model file, and reading them: the one way in for both the
// 32-bit road (which expands them to floats) and the quantized road (which uploads them whole).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gguf/error.h"
#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"

namespace kestrune::core {

struct TensorExtent {
    const TensorInfo* info;
    std::uint64_t elements;  // the product of the dimensions
    std::uint64_t start;     // absolute file offset of the first byte
    // Whole blocks for the types the host dequantizes, 4 bytes per element for every other type.
    std::uint64_t bytes;
};

// The first tensor of that name, its bytes checked to lie within the file as it was opened:
// TensorNotFound, or a Gguf io error "Tensor data out of bounds: ...".
Result<TensorExtent, WeightLoadError> locate_tensor(std::string_view name, const std::vector<TensorInfo>& tensors,
                                                    const GgufMmap& file);

// Bytes [from, from + out.size()) of the tensor's data. A range beyond the extent is a Gguf io
// error; a file that shrank under the read, FileRead.
Status<WeightLoadError> read_tensor_bytes(const GgufMmap& file, const TensorExtent& tensor, std::uint64_t from,
                                          std::span<std::uint8_t> out);

// The tensor's shape as a host tensor: its dimensions reversed (outermost first).
Shape host_shape(const TensorInfo& info);

// Dequantization error "Unsupported quantization type: ..." unless the host can expand the type.
Status<WeightLoadError> require_expandable(const TensorExtent& tensor);

// The tensor as 32-bit floats with host_shape. Dequantization errors as the tensor loader's.
Result<Tensor, WeightLoadError> read_tensor_f32(const GgufMmap& file, const TensorExtent& tensor);

// A [rows, columns] tensor stored transposed as [columns, rows], read and placed in one pass.
// With head_dim > 0, within each head of head_dim rows, row 2i becomes row i and row 2i + 1 row
// i + head_dim/2 before the transposition; the caller has checked that head_dim is even and
// divides the rows. The caller has checked that host_shape has two dimensions.
Result<Tensor, WeightLoadError> read_matrix_transposed(const GgufMmap& file, const TensorExtent& tensor,
                                                       std::size_t head_dim);

}  // namespace kestrune::core
