// GpuBackendError's display and debug forms.
#include "kestrune_core/src/compute/quantized_cuda/gpu_backend_error.h"

#include <gtest/gtest.h>

namespace kestrune::core {
namespace {

// display prefixes the kind's sentence to the text. debug writes Kind(payload), quoting the
// compute and driver texts and backslash-escaping their inner quotes, as the say "hi" case shows.
// An empty text still gets its prefix and its quotes.
TEST(GpuBackendError, DisplayAndDebugForms) {
    struct Case {
        GpuBackendError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {GpuBackendError::unsupported_type(GgmlType::Q5K), "Unsupported quant type for GPU: Q5K", "UnsupportedType(Q5K)"},
        {GpuBackendError::unsupported_type(GgmlType::Q8_0), "Unsupported quant type for GPU: Q8_0",
         "UnsupportedType(Q8_0)"},
        {GpuBackendError::compute("vadd kernel not loaded"), "Compute error: vadd kernel not loaded",
         "Compute(\"vadd kernel not loaded\")"},
        {GpuBackendError::compute("say \"hi\""), "Compute error: say \"hi\"", "Compute(\"say \\\"hi\\\"\")"},
        {GpuBackendError::driver("CUresult 34: no error string from the driver"),
         "CUDA driver error: CUresult 34: no error string from the driver",
         "Driver(\"CUresult 34: no error string from the driver\")"},
        {GpuBackendError::compute(""), "Compute error: ", "Compute(\"\")"},
    };
    // Each case checks both forms, so a change to either one's quoting or prefix is caught.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // The panic message of a failed step: the step's name, ": " and the debug form.
    EXPECT_EQ("q proj: " + GpuBackendError::unsupported_type(GgmlType::Q5K).debug(), "q proj: UnsupportedType(Q5K)");
}

}  // namespace
}  // namespace kestrune::core
