// The CUDA leg of the compute backend probe, each case in a process of its own whose library
// path decides which libcuda.so.1 the probe opens: with no driver and with the toolkit's stub driver
// (every call fails), the probe falls through to the next backend and says why in exactly one line;
// so it does with a driver that opens the device but refuses the compiled trial kernel (the fake,
// which without the shim's records loads only the committed kernel texts), and NVRTC's own calls
// into that driver while it compiles must not bring the process down. With the NVRTC shim beside the fake, the trial kernel
// really compiles, loads and runs, and the probe picks CUDA; a shim that fails every call makes
// it fall through again.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "kestrune_core/src/gpu/cuda_driver.h"
#include "tests/cpp/core/command_output.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::test {
namespace {

struct ProbeRun {
    std::string backend;                 // what the probe chose
    std::vector<std::string> cuda_lines;  // its failure lines about CUDA
};

// Runs the probe with `library_dir` first on the library path and no Vulkan driver, so a probe
// that passes over CUDA lands on the CPU.
ProbeRun run_probe(const std::string& library_dir, const std::string& environment = "") {
    const std::string command = "LD_LIBRARY_PATH=" + library_dir + " VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent " +
                                environment + " " KESTRUNE_BACKEND_PROBE;
    const auto result = run_command(command);
    EXPECT_EQ(result.status, 0) << result.text;
    ProbeRun run;
    std::istringstream lines(result.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("kestrune: CUDA backend probe: ")) {
            run.cuda_lines.push_back(line);
        } else if (!line.starts_with("kestrune: ")) {
            run.backend = line;
        }
    }
    return run;
}

TEST(CudaProbe, WithoutADriverFallsThroughWithOneLine) {
    if (gpu::cuda::CudaDriver::open(gpu::cuda::kDriverLibraryName)) GTEST_SKIP() << "a CUDA driver is installed here";
    TempFolder empty;
    const auto run = run_probe(empty.path().string());
    EXPECT_EQ(run.backend, "cpu");
    ASSERT_EQ(run.cuda_lines.size(), 1u);
    EXPECT_NE(run.cuda_lines[0].find("cannot load libcuda.so.1"), std::string::npos) << run.cuda_lines[0];
}

TEST(CudaProbe, TheToolkitsStubDriverFallsThroughWithOneLine) {
    const std::string stub = KESTRUNE_CUDA_STUB_DRIVER;
    if (stub.empty() || !std::filesystem::exists(stub)) GTEST_SKIP() << "no CUDA toolkit stub driver here";
    TempFolder dir;
    std::filesystem::create_symlink(stub, dir.path() / gpu::cuda::kDriverLibraryName);
    const auto run = run_probe(dir.path().string());
    EXPECT_EQ(run.backend, "cpu");
    ASSERT_EQ(run.cuda_lines.size(), 1u);
    EXPECT_NE(run.cuda_lines[0].find("CUresult 34"), std::string::npos) << run.cuda_lines[0];
}

TEST(CudaProbe, ADriverThatRefusesTheTrialKernelFallsThroughWithOneLine) {
    // NVRTC's own state at exit cannot be traced by the leak checker of a sanitizer build (its
    // tracer crashes in it), so the child runs without leak checking; everything else stays on.
    // The fake's default driver is older than NVRTC 13. A device NVRTC knows gets machine code,
    // which the fake cannot run unrecorded; one newer than NVRTC gets PTX of NVRTC's newest
    // architecture, whose PTX ISA that driver refuses.
    const struct {
        const char* device;
        const char* reason;
    } cases[] = {
        {"gpu=cc:8.9", "CUDA_ERROR_INVALID_IMAGE"},
        {"gpu=cc:13.0", "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
    };
    for (const auto& c : cases) {
        const auto run = run_probe(std::string(KESTRUNE_FAKE_CUDA_DIR) + "/default",
                                   "KESTRUNE_FAKE_CUDA='" + std::string(c.device) + "' ASAN_OPTIONS=detect_leaks=0");
        EXPECT_EQ(run.backend, "cpu") << c.device;
        ASSERT_EQ(run.cuda_lines.size(), 1u) << c.device;
        EXPECT_NE(run.cuda_lines[0].find(c.reason), std::string::npos) << run.cuda_lines[0];
    }
}

// The shim's folder beside the fake's, and the fake configured as a driver that takes NVRTC 13's
// PTX; empty when the shim was not built (no NVRTC in the toolkit).
std::string shim_and_fake() {
    const std::string shim = KESTRUNE_NVRTC_SHIM_DIR;
    return shim.empty() ? "" : std::string(KESTRUNE_FAKE_CUDA_DIR) + "/default:" + shim;
}

TEST(CudaProbe, ThroughTheNvrtcShimTheTrialKernelRunsAndCudaIsPicked) {
    if (shim_and_fake().empty()) GTEST_SKIP() << "the NVRTC shim was not built: no NVRTC here";
    const auto run = run_probe(shim_and_fake(), "KESTRUNE_FAKE_CUDA='driver=13000;gpu=cc:8.9' ASAN_OPTIONS=detect_leaks=0");
    EXPECT_EQ(run.backend, "cuda:0");
    EXPECT_TRUE(run.cuda_lines.empty()) << run.cuda_lines[0];
}

// Through the shim, a compiler whose every call fails, or a trial launch that cannot allocate: the
// probe falls through, and its one line says why (for the allocation, the driver's own text).
TEST(CudaProbe, AFailingNvrtcOrTrialAllocationFallsThroughWithOneLine) {
    if (shim_and_fake().empty()) GTEST_SKIP() << "the NVRTC shim was not built: no NVRTC here";
    const struct {
        const char* variables;
        const char* reason;
    } cases[] = {
        {"KESTRUNE_FAKE_CUDA='driver=13000;gpu=cc:8.9' KESTRUNE_FAKE_NVRTC=fail", "nvrtcCreateProgram: nvrtcResult 11"},
        {"KESTRUNE_FAKE_CUDA='driver=13000;gpu=cc:8.9;fail=cuMemAlloc_v2:2'",
         "could not allocate its buffers: cuda: CUDA_ERROR_OUT_OF_MEMORY: out of memory"},
    };
    for (const auto& c : cases) {
        const auto run = run_probe(shim_and_fake(), std::string(c.variables) + " ASAN_OPTIONS=detect_leaks=0");
        EXPECT_EQ(run.backend, "cpu") << c.variables;
        ASSERT_EQ(run.cuda_lines.size(), 1u) << c.variables;
        EXPECT_NE(run.cuda_lines[0].find(c.reason), std::string::npos) << run.cuda_lines[0];
    }
}

// A driver that takes the compiled trial kernel but not a kernel module the harness refuses: the
// probe still picks CUDA (the trial kernel is silu_mul_kernel).
TEST(CudaProbe, ARefusedKernelModuleOtherThanTheTrialsLeavesCudaPicked) {
    if (shim_and_fake().empty()) GTEST_SKIP() << "the NVRTC shim was not built: no NVRTC here";
    auto run = run_probe(shim_and_fake(), "KESTRUNE_FAKE_CUDA='driver=13000;gpu=cc:8.9;refuse=flash_attn' "
                                          "ASAN_OPTIONS=detect_leaks=0");
    EXPECT_EQ(run.backend, "cuda:0");
    run = run_probe(shim_and_fake(), "KESTRUNE_FAKE_CUDA='driver=13000;gpu=cc:8.9;refuse=silu' ASAN_OPTIONS=detect_leaks=0");
    EXPECT_EQ(run.backend, "cpu");
    ASSERT_EQ(run.cuda_lines.size(), 1u);
    EXPECT_NE(run.cuda_lines[0].find("CUDA_ERROR_INVALID_IMAGE"), std::string::npos) << run.cuda_lines[0];
}

}  // namespace
}  // namespace kestrune::test
