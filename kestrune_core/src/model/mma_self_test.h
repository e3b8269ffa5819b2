// The matrix-product self-test of a quantized model: the tensor-core product of the first
// layer's query weight against its dp4a product (or whatever run_dp4a_matmul chooses), on one
// fixed input row, reported as JSON.
#pragma once

#include <span>
#include <string>

#include "common/result.h"
#include "kestrune_core/src/call_error.h"
#include "kestrune_core/src/model/quantized_model.h"

namespace kestrune::core {

// The record, or the fixed text "{\"error\": \"MMA kernel not loaded\"}" when the backend has no
// tensor-core product. A product's failure is Runtime "dp4a failed: {}" or "MMA failed: {}"; a
// query weight that is not Q4_K fails as the tensor-core product would, launching nothing.
Result<std::string, CallError> mma_self_test(const QuantizedModel& model);

// The comparison record of two results (keys sorted, no blanks).
std::string mma_comparison_json(std::span<const float> dp4a, std::span<const float> mma, std::size_t hidden,
                                std::size_t rows);

}  // namespace kestrune::core
