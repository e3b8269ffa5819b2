// The driver library opened at run time: what opening reports, and the "{name}: {string}" text
// of failed calls, from the fake driver, from the toolkit's stub driver and with no driver.
#include "kestrune_core/src/gpu/cuda_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrune_core/src/compute/quantized_cuda/gpu_backend_error.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"

namespace kestrune::gpu::cuda {
namespace {

using test::fake_cuda_path;
using test::open_fake_driver;

// Only the prefix is compared, because the loader's own message follows it; rfind at 0 tests for
// that prefix.
TEST(CudaDriver, OpeningReportsAMissingLibraryOrEntryPoint) {
    auto none = CudaDriver::open("libkestrune-no-such-driver.so.1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("cannot load libkestrune-no-such-driver.so.1: ", 0), 0u) << none.error();

    // A build of the fake driver without that entry point; opening checks every entry point.
    const std::string lacking = fake_cuda_path("no_cuMemGetInfo_v2");
    auto partial = CudaDriver::open(lacking.c_str());
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), lacking + " lacks the entry point cuMemGetInfo_v2");

    EXPECT_TRUE(CudaDriver::open(fake_cuda_path().c_str()));
}

TEST(CudaDriver, DescribesAFailedCallByTheDriversNameAndString) {
    // %22 in the spec decodes to a quote in the driver's string for code 700.
    auto driver = open_fake_driver("gpu=name:A;errtext=700:illegal %22address%22");
    struct Case {
        CuResult code;
        const char* text;
    };
    const Case cases[] = {
        {kErrorOutOfMemory, "CUDA_ERROR_OUT_OF_MEMORY: out of memory"},
        {kErrorInvalidContext, "CUDA_ERROR_INVALID_CONTEXT: invalid device context"},
        {700, "CUDA_ERROR_ILLEGAL_ADDRESS: illegal \"address\""},
        // Codes the driver has no name or string for.
        {12345, "CUresult 12345: no error string from the driver"},
        {-1, "CUresult -1: no error string from the driver"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver->describe(c.code), c.text) << c.code;
        const DriverError e = driver->error(c.code);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
    // check succeeds on kSuccess and otherwise carries the same text as describe.
    EXPECT_TRUE(driver->check(kSuccess));
    auto failed = driver->check(kErrorOutOfMemory);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "CUDA_ERROR_OUT_OF_MEMORY: out of memory");
}

// Each half falls back on its own: a failed name query gives "CUresult 2", and a failed string
// query gives the fixed string.
TEST(CudaDriver, NameAndStringFallBackSeparately) {
    // The name query fails while the string query works, and the other way round.
    EXPECT_EQ(open_fake_driver("fail=cuGetErrorName:1")->describe(kErrorOutOfMemory), "CUresult 2: out of memory");
    EXPECT_EQ(open_fake_driver("fail=cuGetErrorString:1")->describe(kErrorOutOfMemory),
              "CUDA_ERROR_OUT_OF_MEMORY: no error string from the driver");
}

TEST(CudaDriver, DriverErrorsInTheBackendErrorsDisplayAndDebugForms) {
    // %0A decodes to a newline, after a literal backslash and quotes.
    auto driver = open_fake_driver("errtext=1:bad \"value\"\\%0A");
    const auto error = core::GpuBackendError::driver(driver->error(kErrorInvalidValue));
    EXPECT_EQ(error.display(), "CUDA driver error: CUDA_ERROR_INVALID_VALUE: bad \"value\"\\\n");
    // The debug form escapes the quotes, the backslash and the newline; the display form leaves
    // them raw.
    EXPECT_EQ(error.debug(), "Driver(\"CUDA_ERROR_INVALID_VALUE: bad \\\"value\\\"\\\\\\n\")");
    const auto unnamed = core::GpuBackendError::driver(driver->error(4242));
    EXPECT_EQ(unnamed.display(), "CUDA driver error: CUresult 4242: no error string from the driver");
    EXPECT_EQ(unnamed.debug(), "Driver(\"CUresult 4242: no error string from the driver\")");
}

TEST(CudaDriver, TheToolkitsStubDriverFailsEveryCallWith34) {
    const std::string stub = KESTRUNE_CUDA_STUB_DRIVER;
    // The stub's path is fixed at build time and may be empty.
    if (stub.empty() || !std::filesystem::exists(stub)) GTEST_SKIP() << "no CUDA toolkit stub driver here";
    auto driver = CudaDriver::open(stub.c_str());
    ASSERT_TRUE(driver) << driver.error();
    EXPECT_EQ((*driver)->api().init(0), kErrorStubLibrary);
    // The stub answers neither name nor string, so both fall back.
    EXPECT_EQ((*driver)->describe(kErrorStubLibrary), "CUresult 34: no error string from the driver");
}

}  // namespace
}  // namespace kestrune::gpu::cuda
