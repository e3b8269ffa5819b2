// What the CUDA client compiles its variants to, through the NVRTC shim and the fake driver: machine
// code (a CUBIN image) for a device whose architecture NVRTC knows, which even a driver older than
// NVRTC loads as it is; otherwise PTX of the newest architecture NVRTC knows that the device runs,
// which the driver compiles at load and an older driver refuses. Then the fake's side: it loads a
// recorded CUBIN image only on a device that runs its machine code, and nothing it has no record of.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/kernels/cuda_client.h"
#include "kestrune_core/src/kernels/cuda_source.h"
#include "kestrune_core/src/kernels/flash_attn.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::kernels {
namespace {

using test::open_fake_device;
using Output = gpu::nvrtc::Nvrtc::Output;

std::string shim_path() { return std::string(KESTRUNE_NVRTC_SHIM_DIR) + "/libnvrtc.so.13"; }

// The shim's configuration for the life of one case.
class ShimSetting {
public:
    explicit ShimSetting(const std::string& config) {
        if (config.empty()) unsetenv("KESTRUNE_FAKE_NVRTC");
        else setenv("KESTRUNE_FAKE_NVRTC", config.c_str(), 1);
    }
    ~ShimSetting() { unsetenv("KESTRUNE_FAKE_NVRTC"); }
    ShimSetting(const ShimSetting&) = delete;
    ShimSetting& operator=(const ShimSetting&) = delete;
};

class CudaCompileTargets : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KESTRUNE_NVRTC_SHIM_DIR).empty() || !std::filesystem::exists(shim_path())) {
            GTEST_SKIP() << "the NVRTC shim was not built: no NVRTC here";
        }
        auto opened = gpu::nvrtc::Nvrtc::open(shim_path().c_str());
        ASSERT_TRUE(opened) << opened.error();
        nvrtc = *opened;
    }
    std::shared_ptr<const gpu::nvrtc::Nvrtc> nvrtc;
};

// One flash attention on the client, against host attention.
void expect_attention_runs(KernelClient& client, const std::string& what) {
    std::mt19937 random(3);
    const std::vector<float> q = test::random_floats(2 * 4 * 64, random), kv = test::random_floats(5 * 2 * 64, random);
    auto got = flash_attention(client, q, kv, kv, {2, 5, 3, 64, 4, 2});
    ASSERT_TRUE(got) << what << ": " << got.error();
    auto want = core::attention_f32(q, kv, kv, {4, 2, 64, 2, 5, 3, true});
    ASSERT_TRUE(want);
    ASSERT_EQ(got->size(), want->data.size());
    for (std::size_t i = 0; i < got->size(); ++i) ASSERT_LE(std::fabs((*got)[i] - want->data[i]), 2e-5f) << what << " " << i;
}

TEST_F(CudaCompileTargets, MachineCodeWhereNvrtcKnowsTheDeviceElsePtx) {
    // The fake's driver 12080 takes PTX up to ISA 8.8; NVRTC 13 writes 9.0.
    const struct {
        const char* fake;
        const char* shim;
        CompileTarget target;
        const char* failure;  // null: the trial launch and an attention run
    } cases[] = {
        {"driver=12080;gpu=cc:8.9", "", {"sm_89", Output::Cubin}, nullptr},
        {"driver=13000;gpu=cc:8.9", "", {"sm_89", Output::Cubin}, nullptr},
        {"driver=12080;gpu=cc:8.6", "", {"sm_86", Output::Cubin}, nullptr},
        // An NVRTC that does not know sm_89: PTX for sm_86, which only the newer driver takes.
        {"driver=13000;gpu=cc:8.9", "archs=75,80,86", {"compute_86", Output::Ptx}, nullptr},
        {"driver=12080;gpu=cc:8.9", "archs=75,80,86", {"compute_86", Output::Ptx}, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
        // A device newer than NVRTC, and one older than anything NVRTC knows.
        {"driver=13000;gpu=cc:13.0", "", {"compute_121", Output::Ptx}, nullptr},
        {"driver=13000;gpu=cc:6.1", "", {"compute_61", Output::Ptx}, "NVRTC_ERROR_INVALID_OPTION"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.fake) + " " + c.shim;
        const ShimSetting shim(c.shim);
        auto client = CudaKernelClient::create(open_fake_device(c.fake), nvrtc);
        ASSERT_TRUE(client) << what << ": " << client.error();
        EXPECT_EQ((*client)->target(), c.target) << what << ": " << (*client)->target().architecture;
        auto trial = trial_launch(**client);
        if (c.failure != nullptr) {
            ASSERT_FALSE(trial) << what;
            EXPECT_NE(trial.error().find(c.failure), std::string::npos) << what << ": " << trial.error();
            continue;
        }
        ASSERT_TRUE(trial) << what << ": " << trial.error();
        expect_attention_runs(**client, what);
        EXPECT_EQ((*client)->compilations(), 2u) << what;
    }
}

// The CUBIN image of the client's trial variant (silu_mul_kernel), compiled through the shim.
std::string trial_image(const gpu::nvrtc::Nvrtc& nvrtc, int arch) {
    KernelTask task;
    task.kernel = Kernel::SiluMul;
    task.runtime = KernelRuntime::Cuda;
    task.workgroup_size = {256, 1, 1};
    task.entry = entry_name(task.kernel);
    task.tensors.assign(3, TensorCompileArg{});
    auto source = cuda_source(task);
    EXPECT_TRUE(source) << source.error();
    auto image = nvrtc.compile(*source, "trial.cu", nvrtc_options("sm_" + std::to_string(arch)), Output::Cubin);
    EXPECT_TRUE(image) << image.error();
    return image ? *image : std::string();
}

TEST_F(CudaCompileTargets, TheFakeLoadsRecordedMachineCodeOnlyWhereTheDeviceRunsIt) {
    const std::string_view entry[] = {"silu_mul_kernel_f32"};
    const struct {
        const char* device;
        int arch;
        const char* refusal;  // null: loads
    } cases[] = {
        {"gpu=cc:8.9", 89, nullptr},
        {"gpu=cc:8.9", 86, nullptr},  // a newer minor version runs older machine code of its major
        {"gpu=cc:8.6", 89, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
        {"gpu=cc:9.0", 89, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
        {"gpu=cc:8.9", 90, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.device) + " with sm_" + std::to_string(c.arch);
        const std::string image = trial_image(*nvrtc, c.arch);
        ASSERT_FALSE(image.empty()) << what;
        auto device = open_fake_device(std::string("driver=12080;") + c.device);
        auto loaded = device->load_module("trial", image, entry);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(loaded) << what << ": " << loaded.error().text;
        } else {
            ASSERT_FALSE(loaded) << what;
            EXPECT_NE(loaded.error().text.find(c.refusal), std::string::npos) << what << ": " << loaded.error().text;
        }
    }
    auto device = open_fake_device("driver=12080;gpu=cc:8.9");
    const std::string recorded = trial_image(*nvrtc, 89);
    // An entry the image's PTX does not declare.
    const std::string_view other[] = {"rmsnorm_kernel_f32"};
    auto missing = device->load_module("other entry", recorded, other);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("CUDA_ERROR_NOT_FOUND"), std::string::npos) << missing.error().text;
    // Images the shim never handed out: one byte of the code changed, and an ELF file for another
    // machine (its header's machine field).
    std::string changed = recorded;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    std::string other_machine = recorded;
    other_machine[18] = 62;  // EM_X86_64
    for (const auto& [label, image] : {std::pair<const char*, const std::string&>{"changed", changed},
                                       std::pair<const char*, const std::string&>{"other machine", other_machine}}) {
        auto refused = device->load_module(label, image, entry);
        ASSERT_FALSE(refused) << label;
        EXPECT_NE(refused.error().text.find("CUDA_ERROR_INVALID_IMAGE"), std::string::npos) << refused.error().text;
    }
    EXPECT_TRUE(device->load_module("recorded", recorded, entry)) << "the recorded image itself loads";
}

}  // namespace
}  // namespace kestrune::kernels
