// GpuBackendError's display and debug forms, and the quoting that debug forms share.
#include "kestrune_core/src/compute/gpu_backend_error.h"

#include <gtest/gtest.h>

#include "common/debug_text.h"

namespace kestrune::core {
namespace {

// Each case pairs one error with its display text (a prefix naming the kind, then the payload as
// given) and its debug text (the kind's name with the payload in parentheses, quoted and escaped
// when it is a string, bare when it is a quant type).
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
    // The quoting case shows where the two forms part: display keeps say "hi" as it is, while
    // debug puts a backslash before each inner quote, and the empty message still gets its pair of
    // quotes.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // The panic message of a failed step: the step's name, ": " and the debug form.
    EXPECT_EQ("q proj: " + GpuBackendError::unsupported_type(GgmlType::Q5K).debug(), "q proj: UnsupportedType(Q5K)");
}

TEST(DebugText, QuotesAndEscapes) {
    struct Case {
        std::string_view text;
        const char* quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tline\nret\r", "\"tab\\tline\\nret\\r\""},
        {std::string_view("nul\0end", 7), "\"nul\\0end\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"it's \xc3\xa9", "\"it's \xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted);
    const std::size_t shape[] = {2, 64};
    EXPECT_EQ(debug_list(shape), "[2, 64]");
    EXPECT_EQ(debug_list({}), "[]");
}

}  // namespace
}  // namespace kestrune::core
