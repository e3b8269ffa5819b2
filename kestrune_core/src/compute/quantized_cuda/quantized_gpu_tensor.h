// One weight matrix on the device in its GGUF block encoding.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrune_core/src/gpu/device_buffer.h"
#include "kestrune_core/src/quant/ggml_type.h"

namespace kestrune::core {

struct QuantizedGpuTensor {
    std::vector<std::uint64_t> shape;  // the GGUF dimensions reversed: [rows, row length]
    gpu::cuda::DeviceBuffer data;      // the tensor's bytes exactly as the file stores them
    std::uint64_t num_elements = 0;    // product of the dimensions
    std::uint64_t blocks_per_row = 0;  // row length / elements per block, rounded down
    GgmlType ggml_type = GgmlType::F32;
};

}  // namespace kestrune::core
