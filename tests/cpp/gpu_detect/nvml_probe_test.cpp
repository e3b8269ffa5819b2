// The NVML probe against the fake library (tests/cpp/gpu_detect/fake_nvml.c): device counts,
// every field and its fallback, failures at initialisation, at counting and per device, texts
// that fill their buffers, and libraries that lack an entry point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gpu_detect/nvml_probe.h"

namespace kestrune::gpu {

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in GpuDevice's own
// namespace; with it, a failing comparison of devices, or of vectors of them, prints each field in
// braces.
void PrintTo(const GpuDevice& d, std::ostream* os) {
    // A present text is printed in quotes and an empty optional as null, so an absent field can be
    // told apart from an empty string in failure output.
    auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("null"); };
    *os << "{" << d.name << ", " << d.vram_total_mb << ", " << d.vram_free_mb << ", " << text(d.compute_capability)
        << ", " << text(d.driver_version) << ", " << text(d.pci_bus_id) << "}";
}

}  // namespace kestrune::gpu

namespace {

using kestrune::gpu::GpuDevice;
using kestrune::gpu::probe_nvidia_gpus;
using std::nullopt;

// Every expected device carries this driver text, because only DriverVersionFallbacks sets the
// fake's driver setting.
const char* const kDriver = "550.54.14";  // the fake's default

// The variant names a folder of builds of the fake: "full" is the default, and MissingEntryPoints
// passes variants named after the entry point they lack.
std::string fake_library(const std::string& variant) {
    return std::string(KESTRUNE_FAKE_NVML_ROOT) + "/" + variant + "/libnvidia-ml.so.1";
}

// Each test gets its own log file, and the fake writes one called entry point per line to it;
// calls() reads those lines back.
class NvmlProbe : public testing::Test {
protected:
    // Named per process: two test binaries may run at once.
    std::string log_path = testing::TempDir() + "fake_nvml_" + std::to_string(::getpid()) + "_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";

    // Removing the log before and after each test keeps calls() from reading lines left by an
    // earlier test or run; std::remove on a missing file only returns nonzero.
    void SetUp() override { std::remove(log_path.c_str()); }
    void TearDown() override { std::remove(log_path.c_str()); }

    // The log setting goes first in the configuration text, and the whole text reaches the fake
    // through KESTRUNE_FAKE_NVML; the third argument 1 overwrites any earlier value, so each probe
    // sees only its own configuration.
    std::vector<GpuDevice> probe(const std::string& config, const std::string& variant = "full") {
        const std::string full_config = "log=" + log_path + ";" + config;
        setenv("KESTRUNE_FAKE_NVML", full_config.c_str(), 1);
        return probe_nvidia_gpus(fake_library(variant).c_str());
    }

    // A log that was never written gives an empty list, since the stream fails to open and getline
    // never succeeds.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Sizes are given in bytes: ((i + 1) * 1024) << 20 total and half of that free, so i = 1 gives
// 2147483648 and 1073741824. The minor number is i, so the capability reads "8.i".
std::string gpu_config(int i) {
    return "gpu=name:GPU " + std::to_string(i) + ",total:" + std::to_string((i + 1) * 1024ULL << 20) +
           ",free:" + std::to_string((i + 1) * 512ULL << 20) + ",major:8,minor:" + std::to_string(i) +
           ",pci:00000000:0" + std::to_string(i) + ":00.0";
}

// The probe reports memory in MiB, so the bytes from gpu_config lose 20 bits: index 1 gives 2048
// total and 1024 free.
GpuDevice expected_gpu(int i) {
    GpuDevice d;
    d.name = "GPU " + std::to_string(i);
    d.vram_total_mb = (i + 1) * 1024ULL;
    d.vram_free_mb = (i + 1) * 512ULL;
    d.compute_capability = "8." + std::to_string(i);
    d.driver_version = kDriver;
    d.pci_bus_id = "00000000:0" + std::to_string(i) + ":00.0";
    return d;
}

// A library path that does not load gives an empty list rather than an error.
TEST_F(NvmlProbe, NoLibraryMeansNoGpu) {
    EXPECT_TRUE(probe_nvidia_gpus("/nonexistent/libnvidia-ml.so.1").empty());
    EXPECT_TRUE(probe_nvidia_gpus().empty());  // this machine has no NVIDIA driver
}

TEST_F(NvmlProbe, ListsEveryDeviceInIndexOrder) {
    for (int count : {0, 1, 2, 4, 5}) {
        SCOPED_TRACE(count);
        std::string config;
        std::vector<GpuDevice> expected;
        for (int i = 0; i < count; ++i) {
            config += gpu_config(i) + ";";
            expected.push_back(expected_gpu(i));
        }
        // Building config and expected in the same index order means this equality checks the
        // order of the devices as well as every field, the optionals included.
        EXPECT_EQ(probe(config), expected);
    }
}

// The log pins one initialisation and one count, then for the single device a handle followed by
// its five field queries, then exactly one shutdown.
TEST_F(NvmlProbe, CallsInOrderAndShutsDown) {
    ASSERT_EQ(probe(gpu_config(0)).size(), 1u);
    const std::vector<std::string> expected = {
        "nvmlInit_v2",       "nvmlDeviceGetCount_v2",
        "nvmlDeviceGetHandleByIndex_v2",
        "nvmlDeviceGetName", "nvmlDeviceGetMemoryInfo_v2",
        "nvmlDeviceGetCudaComputeCapability",
        "nvmlSystemGetDriverVersion",
        "nvmlDeviceGetPciInfo_v3",
        "nvmlShutdown",
    };
    EXPECT_EQ(calls(), expected);
}

// The init setting makes nvmlInit_v2 fail, and the log then holds only that call: no device query
// and no nvmlShutdown follow a failed initialisation.
TEST_F(NvmlProbe, InitialisationFailureMeansNoGpuAndNoShutdown) {
    EXPECT_TRUE(probe("init=999;" + gpu_config(0)).empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"nvmlInit_v2"});
}

// Once initialisation has succeeded, a failed count still ends in nvmlShutdown, and no handle is
// asked for.
TEST_F(NvmlProbe, CountFailureMeansNoGpuAfterShutdown) {
    EXPECT_TRUE(probe("count=999;" + gpu_config(0)).empty());
    EXPECT_EQ(calls(), (std::vector<std::string>{"nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlShutdown"}));
}

// The fake turns percent escapes in the configuration into raw bytes, so names and PCI texts can
// hold invalid or multi-byte UTF-8; each entry drives one failure or text edge case.
TEST_F(NvmlProbe, PerDeviceFailuresAndOddTexts) {
    // 120 bytes is longer than the name buffer, which the expected list cuts at 96.
    const std::string long_name(120, 'N');
    const std::vector<std::string> devices = {
        "gpu=name:Name Fails,fail:name,total:1073741824,free:0,major:7,minor:5,pci:p0",
        "gpu=name:No Handle,fail:handle",
        "gpu=name:Memory Fails,fail:mem,total:1073741824,free:1073741824,major:8,minor:9,pci:p2",
        "gpu=name:Capability Fails,fail:cc,pci:p3",
        "gpu=name:Pci Fails,fail:pci+cc",
        "gpu=name:%ff%feBad,pci:p5",
        "gpu=name:" + long_name + ",pci:p6",
        "gpu=name:Long Pci,pci:0123456789abcdef0123456789ABCDEF-tail",
        "gpu=name:Bad Pci,pci:%c3%28",
        "gpu=name:Grafikkarte %c3%bc %22q%22,pci:p9",
        "gpu=name:Big,total:25769803776,free:1048575,major:8,minor:9,pci:p10",
    };
    std::string config;
    for (const std::string& d : devices) config += d + ";";

    // Builds an expected device with kDriver as its driver text, since no entry here changes the
    // driver setting.
    auto gpu = [](std::string name, std::uint64_t total, std::uint64_t free, std::optional<std::string> cc,
                  std::optional<std::string> pci) {
        GpuDevice d;
        d.name = std::move(name);
        d.vram_total_mb = total;
        d.vram_free_mb = free;
        d.compute_capability = std::move(cc);
        d.driver_version = kDriver;
        d.pci_bus_id = std::move(pci);
        return d;
    };
    // Traced: a failed or non-UTF-8 name becomes "NVIDIA GPU " plus its index; a failed memory
    // query gives 0 and 0; a failed capability or PCI query gives null; entries without major or
    // minor come back "0.0"; a PCI text that fills its buffer keeps its first 32 bytes;
    // 25769803776 bytes are 24576 MiB, while 1048575 bytes, one short of a MiB, round down to 0.
    const std::vector<GpuDevice> expected = {
        gpu("NVIDIA GPU 0", 1024, 0, "7.5", "p0"),
        // index 1 has no handle: left out, and later devices keep their own index
        gpu("Memory Fails", 0, 0, "8.9", "p2"),
        gpu("Capability Fails", 0, 0, nullopt, "p3"),
        gpu("Pci Fails", 0, 0, nullopt, nullopt),
        gpu("NVIDIA GPU 5", 0, 0, "0.0", "p5"),
        gpu(long_name.substr(0, 96), 0, 0, "0.0", "p6"),  // the buffer's 96 bytes, no terminator
        gpu("Long Pci", 0, 0, "0.0", "0123456789abcdef0123456789ABCDEF"),
        gpu("Bad Pci", 0, 0, "0.0", nullopt),
        gpu("Grafikkarte \xc3\xbc \"q\"", 0, 0, "0.0", "p9"),
        gpu("Big", 24576, 0, "8.9", "p10"),
    };
    EXPECT_EQ(probe(config), expected);
}

// A failed driver query and driver text that is not UTF-8 both give null; a 100-character text
// comes back as its first 80 characters.
TEST_F(NvmlProbe, DriverVersionFallbacks) {
    struct Case {
        std::string config;
        std::optional<std::string> driver;
    };
    const Case cases[] = {
        {"driver_fail=999", nullopt},
        {"driver=%ff", nullopt},
        {"driver=" + std::string(100, '5'), std::string(80, '5')},
        {"driver=535.104.05", "535.104.05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Two devices show that the version is read once per device and both copies agree.
        const auto gpus = probe(c.config + ";gpu=name:A;gpu=name:B");
        ASSERT_EQ(gpus.size(), 2u);
        EXPECT_EQ(gpus[0].driver_version, c.driver);
        EXPECT_EQ(gpus[1].driver_version, c.driver);  // asked per device, same text
    }
}

// Changing the configuration between calls, including a failed initialisation in between, shows
// that nothing carries over: each call loads, initialises and counts again.
TEST_F(NvmlProbe, ProbesAfreshOnEveryCall) {
    EXPECT_EQ(probe(gpu_config(0)).size(), 1u);
    EXPECT_EQ(probe(gpu_config(0) + ";" + gpu_config(1)).size(), 2u);
    EXPECT_TRUE(probe("init=3").empty());
    EXPECT_EQ(probe(gpu_config(0)).size(), 1u);
}

// A missing entry point fails only its own call, as an NVML error would.
TEST_F(NvmlProbe, MissingEntryPoints) {
    // Two devices, so that per-device fallbacks and skipped indexes are seen more than once.
    const std::string config = gpu_config(0) + ";" + gpu_config(1);
    const std::vector<GpuDevice> full = {expected_gpu(0), expected_gpu(1)};

    EXPECT_TRUE(probe(config, "no_nvmlInit_v2").empty());

    EXPECT_TRUE(probe(config, "no_nvmlDeviceGetCount_v2").empty());
    // Without a count entry point the probe behaves as it does on a count failure: initialise,
    // then shut down.
    EXPECT_EQ(calls(), (std::vector<std::string>{"nvmlInit_v2", "nvmlShutdown"}));

    EXPECT_TRUE(probe(config, "no_nvmlDeviceGetHandleByIndex_v2").empty());  // every index skipped

    // Applies an edit to a copy of the full result, handing each device its index, so the name
    // fallback can include it.
    auto changed = [&](auto change) {
        std::vector<GpuDevice> out = full;
        for (std::size_t i = 0; i < out.size(); ++i) change(out[i], i);
        return out;
    };
    EXPECT_EQ(probe(config, "no_nvmlDeviceGetName"),
              changed([](GpuDevice& d, std::size_t i) { d.name = "NVIDIA GPU " + std::to_string(i); }));
    EXPECT_EQ(probe(config, "no_nvmlDeviceGetMemoryInfo_v2"), changed([](GpuDevice& d, std::size_t) {
                  d.vram_total_mb = 0;
                  d.vram_free_mb = 0;
              }));
    EXPECT_EQ(probe(config, "no_nvmlDeviceGetCudaComputeCapability"),
              changed([](GpuDevice& d, std::size_t) { d.compute_capability = nullopt; }));
    EXPECT_EQ(probe(config, "no_nvmlSystemGetDriverVersion"),
              changed([](GpuDevice& d, std::size_t) { d.driver_version = nullopt; }));
    EXPECT_EQ(probe(config, "no_nvmlDeviceGetPciInfo_v3"),
              changed([](GpuDevice& d, std::size_t) { d.pci_bus_id = nullopt; }));

    // Removing the log here leaves only this last probe's calls for the checks below.
    std::remove(log_path.c_str());
    EXPECT_EQ(probe(config, "no_nvmlShutdown"), full);  // the shutdown is skipped
    const auto log = calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "nvmlInit_v2");
    // The first line shows the probe ran, and the last line not being nvmlShutdown shows the
    // missing entry point was skipped rather than reached.
    EXPECT_NE(log.back(), "nvmlShutdown");
}

}  // namespace
