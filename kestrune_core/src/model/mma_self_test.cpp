/*
 * Compares the tensor-core (MMA) and dp4a quantized products on a model's first query weight and
 * reports the outcome as one JSON object with its keys in alphabetical order. The input is a
 * single row of hidden values, sin(i)·0.1. A missing MMA kernel yields a JSON error text as a
 * success. A weight other than Q4_K or a failed product is a runtime error.
 */
#include "kestrune_core/src/model/mma_self_test.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/json_values.h"

namespace kestrune::core {

namespace {

std::string json_float(float value) { return json_double(static_cast<double>(value)); }

// At most the first 8 values, fewer when the output is shorter.
std::string first_8(std::span<const float> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < std::min<std::size_t>(8, values.size()); ++i) {
        if (i > 0) out += ",";
        out += json_float(values[i]);
    }
    return out + "]";
}

}  // namespace

std::string mma_comparison_json(std::span<const float> dp4a, std::span<const float> mma, std::size_t hidden,
                                std::size_t rows) {
    // Only the common length of the two outputs is compared; with nothing compared, max_diff stays
    // 0, first_fail_index is null and both fail values are 0, so the test passes.
    float max_diff = 0.0f;
    std::optional<std::size_t> first_fail;
    float fail_dp4a = 0.0f, fail_mma = 0.0f;
    for (std::size_t i = 0; i < std::min(dp4a.size(), mma.size()); ++i) {
        const float d = std::fabs(dp4a[i] - mma[i]);
        // A difference that is not a number neither fails nor raises the maximum.
        if (!first_fail && d > 0.5f) {
            first_fail = i;
            fail_dp4a = dp4a[i];
            fail_mma = mma[i];
        }
        if (d > max_diff) max_diff = d;
    }
    // A first failure needs a difference above 0.5 but passing needs max_diff below 0.5, so a
    // largest difference of exactly 0.5 fails the test with first_fail_index null.
    return "{\"dp4a_first_8\":" + first_8(dp4a) + ",\"first_fail_dp4a\":" + json_float(fail_dp4a) +
           ",\"first_fail_index\":" + (first_fail ? std::to_string(*first_fail) : "null") +
           ",\"first_fail_mma\":" + json_float(fail_mma) + ",\"input_shape\":[1," + std::to_string(hidden) +
           "],\"max_diff\":" + json_float(max_diff) + ",\"mma_first_8\":" + first_8(mma) + ",\"output_shape\":[1," +
           std::to_string(rows) + "],\"pass\":" + (max_diff < 0.5f ? "true" : "false") +
           ",\"test\":\"mma_vs_dp4a\"}";
}

Result<std::string, CallError> mma_self_test(const QuantizedModel& model) {
    QuantizedCudaBackend& backend = model.backend();
    if (!backend.mma_available()) return std::string("{\"error\": \"MMA kernel not loaded\"}");
    const QuantizedGpuTensor* weight = model.first_query_weight();
    if (weight == nullptr) return err(internal_error("test_mma_correctness: the model has no layers"));
    // The tensor-core product reads its weight as Q4_K blocks: another type is refused before
    // either product launches anything.
    if (weight->ggml_type != GgmlType::Q4K) {
        return err(runtime_error("MMA failed: " + GpuBackendError::unsupported_type(weight->ggml_type).display()));
    }
    const std::size_t hidden = model.config().hidden_size;
    // One input row; e.g. x[1] = sin(1)·0.1, about 0.084.
    Tensor x{std::vector<float>(hidden), {1, hidden}};
    for (std::size_t i = 0; i < hidden; ++i) x.data[i] = std::sin(static_cast<float>(i)) * 0.1f;

    auto dp4a = backend.run_dp4a_matmul(x, *weight);
    if (!dp4a) return err(runtime_error("dp4a failed: " + dp4a.error().display()));
    auto mma = backend.run_mma_matmul(x, *weight);
    if (!mma) return err(runtime_error("MMA failed: " + mma.error().display()));
    // output_shape takes the dp4a result's second dimension, or 0 when it is not two-dimensional.
    return mma_comparison_json(dp4a->data, mma->data, hidden, dp4a->shape.size() >= 2 ? dp4a->shape[1] : 0);
}

}  // namespace kestrune::core
