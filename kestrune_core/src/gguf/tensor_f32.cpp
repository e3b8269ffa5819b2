// Tensors expanded to 32-bit floats: read from the file a few hundred KiB at a time and written
// once into their final storage (dequantized, and for matrices transposed, on the way).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/tensor_data.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

namespace {

// Source bytes read per step: small enough to stay in cache between the read and its use, large
// enough that each output row receives a long run of values per visit.
constexpr std::size_t kStepBytes = 1024 * 1024;

Result<BlockLayout, WeightLoadError> expandable_layout(const TensorExtent& tensor) {
    KESTRUNE_TRY(require_expandable(tensor));
    return *block_layout(tensor.info->ggml_type);
}

// Elements [first, first + out.size()) of the tensor as floats; `first` is a multiple of the
// block size. F32 bytes go straight into `out`; other types pass through `scratch`.
Status<WeightLoadError> expand(const GgufMmap& file, const TensorExtent& tensor, BlockLayout layout, std::size_t first,
                               std::span<float> out, std::vector<std::uint8_t>& scratch) {
    const GgmlType type = tensor.info->ggml_type;
    const std::uint64_t from = first / layout.elements * layout.bytes;
    if (type == GgmlType::F32) {
        return read_tensor_bytes(file, tensor, from,
                                 std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size_bytes()));
    }
    const std::size_t blocks_per_step = std::max<std::size_t>(1, kStepBytes / layout.bytes);
    const std::size_t elements_per_step = blocks_per_step * layout.elements;
    for (std::size_t done = 0; done < out.size(); done += elements_per_step) {
        const std::size_t count = std::min(elements_per_step, out.size() - done);
        const std::size_t bytes = *dequantized_source_bytes(layout, count);  // at most one step's worth
        scratch.resize(std::max(scratch.size(), bytes));
        const std::span<std::uint8_t> source(scratch.data(), bytes);
        KESTRUNE_TRY(read_tensor_bytes(file, tensor, from + done / layout.elements * layout.bytes, source));
        auto decoded = dequantize_into(source, type, out.subspan(done, count));
        if (!decoded) return err(WeightLoadError::dequantization(std::move(decoded).error()));
    }
    return {};
}

// Where each destination column of a step of `rows` source rows reads from, as offsets of the
// row's start in the step's values.
std::vector<std::size_t> source_row_offsets(std::size_t rows, std::size_t columns, std::size_t head_dim) {
    std::vector<std::size_t> offsets(rows);
    const std::size_t half = head_dim / 2;
    for (std::size_t c = 0; c < rows; ++c) {
        std::size_t row = c;
        if (head_dim > 0) {
            const std::size_t head = c / head_dim, i = c % head_dim;
            row = head * head_dim + (i < half ? 2 * i : 2 * (i - half) + 1);
        }
        offsets[c] = row * columns;
    }
    return offsets;
}

// out[j * out_stride + c] = in[source[c] + j] for every column j < columns and c < count.
//
// Each output row takes a run of `count` values. The output (hundreds of MB) is far beyond the
// cache and each row is visited once per step, so where the layout allows, four by four tiles are
// transposed in registers and written with streaming stores, which fill whole cache lines without
// first reading them from memory.
void place_transposed(const float* in, const std::size_t* source, std::size_t count, std::size_t columns, float* out,
                      std::size_t out_stride) {
#if defined(__SSE2__)
    const bool aligned = count % 4 == 0 && columns % 4 == 0 && out_stride % 4 == 0 &&
                         reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
    if (aligned) {
        for (std::size_t j = 0; j < columns; j += 4) {
            float* row = out + j * out_stride;
            for (std::size_t c = 0; c < count; c += 4) {
                __m128 a = _mm_loadu_ps(in + source[c] + j), b = _mm_loadu_ps(in + source[c + 1] + j);
                __m128 d = _mm_loadu_ps(in + source[c + 2] + j), e = _mm_loadu_ps(in + source[c + 3] + j);
                _MM_TRANSPOSE4_PS(a, b, d, e);
                _mm_stream_ps(row + c, a);
                _mm_stream_ps(row + out_stride + c, b);
                _mm_stream_ps(row + 2 * out_stride + c, d);
                _mm_stream_ps(row + 3 * out_stride + c, e);
            }
        }
        _mm_sfence();  // streaming stores are ordered before anything that follows
        return;
    }
#endif
    for (std::size_t j = 0; j < columns; ++j) {
        float* row = out + j * out_stride;
        for (std::size_t c = 0; c < count; ++c) row[c] = in[source[c] + j];
    }
}

}  // namespace

Status<WeightLoadError> require_expandable(const TensorExtent& tensor) {
    if (!block_layout(tensor.info->ggml_type)) {
        return err(WeightLoadError::dequantization(QuantError::unsupported_type(tensor.info->ggml_type)));
    }
    return {};
}

Result<Tensor, WeightLoadError> read_tensor_f32(const GgufMmap& file, const TensorExtent& tensor) {
    KESTRUNE_TRY_ASSIGN(const BlockLayout layout, expandable_layout(tensor));
    Tensor out{std::vector<float>(tensor.elements), host_shape(*tensor.info)};
    std::vector<std::uint8_t> scratch;
    KESTRUNE_TRY(expand(file, tensor, layout, 0, out.data, scratch));
    return out;
}

Result<Tensor, WeightLoadError> read_matrix_transposed(const GgufMmap& file, const TensorExtent& tensor,
                                                       std::size_t head_dim) {
    KESTRUNE_TRY_ASSIGN(const BlockLayout layout, expandable_layout(tensor));
    const Shape shape = host_shape(*tensor.info);
    const std::size_t rows = shape.at(0), columns = shape.at(1);
    Tensor out{std::vector<float>(tensor.elements), {columns, rows}};
    if (rows == 0 || columns == 0) return out;

    // A step is whole rows, whole blocks (rows of a length that is not a multiple of the block
    // size are taken in groups that are), whole heads when they are reordered, and a multiple of
    // four rows for the tiled placement.
    const std::size_t rows_per_block_group = layout.elements / std::gcd(columns, layout.elements);
    const std::size_t unit = std::lcm(std::lcm(rows_per_block_group, head_dim > 0 ? head_dim : 1), std::size_t{4});
    const std::size_t wanted = kStepBytes / (columns * sizeof(float));
    const std::size_t step_rows = std::min(rows, std::max(unit, wanted / unit * unit));

    std::vector<float> step(step_rows * columns);
    std::vector<std::uint8_t> scratch;
    const std::vector<std::size_t> full_step = source_row_offsets(step_rows, columns, head_dim);
    for (std::size_t r0 = 0; r0 < rows; r0 += step_rows) {
        const std::size_t k = std::min(step_rows, rows - r0);
        KESTRUNE_TRY(expand(file, tensor, layout, r0 * columns, std::span(step.data(), k * columns), scratch));
        const std::vector<std::size_t> last_step =
            k == step_rows ? std::vector<std::size_t>() : source_row_offsets(k, columns, head_dim);
        place_transposed(step.data(), k == step_rows ? full_step.data() : last_step.data(), k, columns,
                         out.data.data() + r0, rows);
    }
    return out;
}

Result<Tensor, WeightLoadError> GgufFile::tensor_f32(std::string_view name, const std::vector<TensorInfo>& tensors,
                                                     const GgufMmap& mmap) {
    KESTRUNE_TRY_ASSIGN(const TensorExtent tensor, locate_tensor(name, tensors, mmap));
    return read_tensor_f32(mmap, tensor);
}

}  // namespace kestrune::core
