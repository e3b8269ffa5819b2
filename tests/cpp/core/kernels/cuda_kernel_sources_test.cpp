// The CUDA variants of the portable kernels as the CUDA client builds them: the source of each
// identity in a table compiled by the real NVRTC for compute_89, the PTX assembled by ptxas for
// sm_89, with the entry name, the baked-in constants and the declared shared memory checked, and
// compiled for sm_89 into a CUBIN image. What the client compiles for a device, by the
// architectures NVRTC knows. Without the toolkit (NVRTC or ptxas) the tests report a skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <regex>

#include "kestrune_core/src/gpu/nvrtc.h"
#include "kestrune_core/src/kernels/cuda_client.h"
#include "kestrune_core/src/kernels/cuda_source.h"
#include "tests/cpp/core/command_output.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::kernels {
namespace {

using test::find_program;
using test::run_command;
using test::TempFolder;
using Output = gpu::nvrtc::Nvrtc::Output;

struct Variant {
    Kernel kernel;
    Dim3 workgroup_size;
    std::vector<std::uint32_t> values;
};

KernelTask task_of(const Variant& v) {
    KernelTask task;
    task.kernel = v.kernel;
    task.runtime = KernelRuntime::Cuda;
    task.workgroup_size = v.workgroup_size;
    task.entry = entry_name(v.kernel);
    task.tensors.assign(declaration(v.kernel).inputs + 1, TensorCompileArg{});
    task.values = v.values;
    return task;
}

std::string describe(const Variant& v) {
    std::string text(declaration(v.kernel).name);
    for (auto value : v.values) text += " " + std::to_string(value);
    return text;
}

// The workgroup sizes and value sets the backends and the quantized pass launch, several per kernel.
const std::vector<Variant>& variants() {
    static const std::vector<Variant> table = {
        {Kernel::FlashAttention, {64, 1, 1}, {64, 32, 8}},
        {Kernel::FlashAttention, {96, 1, 1}, {96, 32, 32}},
        {Kernel::FlashAttention, {128, 1, 1}, {128, 32, 8}},
        {Kernel::FlashAttention, {128, 1, 1}, {128, 40, 8}},
        {Kernel::SiluMul, {256, 1, 1}, {}},
        {Kernel::Rmsnorm, {256, 1, 1}, {64}},
        {Kernel::Rmsnorm, {256, 1, 1}, {4096}},
        {Kernel::Rope, {256, 1, 1}, {4, 64, 32}},
        {Kernel::Rope, {256, 1, 1}, {32, 128, 64}},
        {Kernel::Softmax, {256, 1, 1}, {5}},
        {Kernel::Softmax, {256, 1, 1}, {32000}},
        {Kernel::Matmul, {16, 16, 1}, {4, 3}},
        {Kernel::Matmul, {16, 16, 1}, {33, 3}},
        {Kernel::Matmul, {16, 16, 1}, {4096, 4096}},
    };
    return table;
}

std::shared_ptr<const gpu::nvrtc::Nvrtc> toolkit_nvrtc() {
    auto nvrtc = gpu::nvrtc::Nvrtc::process();
    return nvrtc ? std::move(nvrtc).value() : nullptr;
}

// Bytes of the shared variables a PTX text declares: byte arrays, and the 32-bit scalars NVRTC
// splits a small array into.
std::uint64_t shared_bytes(const std::string& ptx) {
    const std::regex shared(R"(\.shared \.align \d+ \.(b8|b32|f32|u32) [\w$]+(\[(\d+)\])?;)");
    std::uint64_t total = 0;
    for (std::sregex_iterator it(ptx.begin(), ptx.end(), shared), end; it != end; ++it) {
        const std::uint64_t element = (*it)[1] == "b8" ? 1 : 4;
        total += element * ((*it)[3].matched ? std::stoull((*it)[3]) : 1);
    }
    return total;
}

// PTX spells a single-precision constant by its bits: 0f3E000000 for 0.125.
std::string ptx_float(float value) {
    char text[16];
    std::snprintf(text, sizeof text, "0f%08X", std::bit_cast<std::uint32_t>(value));
    return text;
}

TEST(CudaKernelSources, EveryVariantCompilesWithNvrtcAndAssemblesForSm89) {
    const auto nvrtc = toolkit_nvrtc();
    if (!nvrtc) GTEST_SKIP() << "NVRTC of the CUDA toolkit not found: the CUDA variants are not compiled";
    const std::string ptxas = find_program("ptxas", {"/usr/local/cuda/bin/ptxas"});
    TempFolder dir;
    for (const Variant& v : variants()) {
        const KernelTask task = task_of(v);
        auto source = cuda_source(task);
        ASSERT_TRUE(source) << describe(v) << ": " << source.error();
        auto ptx = nvrtc->compile(*source, "variant.cu", nvrtc_options("compute_89"), Output::Ptx);
        ASSERT_TRUE(ptx) << describe(v) << ": " << ptx.error();
        auto cubin = nvrtc->compile(*source, "variant.cu", nvrtc_options("sm_89"), Output::Cubin);
        ASSERT_TRUE(cubin) << describe(v) << ": " << cubin.error();
        EXPECT_TRUE(cubin->starts_with("\x7f" "ELF")) << describe(v) << ": the CUBIN is no ELF image";
        EXPECT_NE(ptx->find(".entry " + task.entry + "("), std::string::npos) << describe(v);
        EXPECT_NE(ptx->find(".target sm_89"), std::string::npos) << describe(v);
        EXPECT_EQ(shared_bytes(*ptx), declared_shared_bytes(task)) << describe(v);
        if (v.kernel == Kernel::FlashAttention) {
            EXPECT_NE(ptx->find(ptx_float(attention_scale(v.values[0]))), std::string::npos)
                << describe(v) << ": the scale for head_dim " << v.values[0] << " is not in the code";
        }
        if (ptxas.empty()) continue;
        const auto file = dir.write("variant.ptx", *ptx);
        const auto assembled = run_command(ptxas + " -arch=sm_89 " + file.string() + " -o /dev/null");
        EXPECT_EQ(assembled.status, 0) << describe(v) << ":\n" << assembled.text;
    }
    if (ptxas.empty()) GTEST_SKIP() << "ptxas of the CUDA toolkit not found: compiled, not assembled";
}

// The compile-time values are what tells variants apart: two rope variants that differ only in
// their head count differ in their source exactly there, and so does n_heads * half. The start
// position is read from the launch's arguments, so no source holds it.
TEST(CudaKernelSources, CompileTimeValuesEnterTheSourceAsConstants) {
    const auto a = cuda_source(task_of({Kernel::Rope, {256, 1, 1}, {4, 64, 32}}));
    const auto b = cuda_source(task_of({Kernel::Rope, {256, 1, 1}, {2, 64, 32}}));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->find("#define KR_VALUE_3 4u\n"), std::string::npos);
    EXPECT_NE(b->find("#define KR_VALUE_3 2u\n"), std::string::npos);
    EXPECT_NE(a->find("#define KR_VALUE_6 128u\n"), std::string::npos);
    EXPECT_NE(b->find("#define KR_VALUE_6 64u\n"), std::string::npos);
    EXPECT_EQ(a->find("KR_VALUE_7"), std::string::npos);
    EXPECT_NE(a->find("#define start_pos KR_SCALAR(0)"), std::string::npos);
    EXPECT_NE(*a, *b);
    // rmsnorm's 1 / dim is a float value: it must keep every bit of the host's rounding.
    const auto norm = cuda_source(task_of({Kernel::Rmsnorm, {256, 1, 1}, {3}}));
    ASSERT_TRUE(norm);
    const std::size_t at = norm->find("#define KR_VALUE_4 ");
    ASSERT_NE(at, std::string::npos);
    const float parsed = std::stof(norm->substr(at + 19));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(parsed), std::bit_cast<std::uint32_t>(1.0f / 3.0f));
}

TEST(CudaKernelSources, FailuresAreValuesWithTheirText) {
    auto no_kv_heads = cuda_source(task_of({Kernel::FlashAttention, {64, 1, 1}, {64, 32, 0}}));
    ASSERT_FALSE(no_kv_heads);
    EXPECT_NE(no_kv_heads.error().find("division by zero"), std::string::npos);

    const auto nvrtc = toolkit_nvrtc();
    if (!nvrtc) GTEST_SKIP() << "NVRTC of the CUDA toolkit not found";
    auto broken = nvrtc->compile("extern \"C\" __global__ void f() { undeclared(); }", "broken.cu",
                                 nvrtc_options("compute_89"), Output::Ptx);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("NVRTC_ERROR_COMPILATION"), std::string::npos) << broken.error();
    EXPECT_NE(broken.error().find("undeclared"), std::string::npos) << "the compiler's log is kept: " << broken.error();
    // A virtual architecture gives PTX only: asked for machine code, the compilation says so.
    auto virtual_only = nvrtc->compile("extern \"C\" __global__ void f() {}", "virtual.cu", nvrtc_options("compute_89"),
                                       Output::Cubin);
    ASSERT_FALSE(virtual_only);
    EXPECT_EQ(virtual_only.error(), "nvrtcGetCUBIN virtual.cu: no CUBIN for these options");
}

TEST(CudaCompileTarget, MachineCodeForAKnownArchitectureElsePtxTheDeviceRuns) {
    const std::vector<int> nvrtc13 = {75, 80, 86, 87, 88, 89, 90, 100, 103, 110, 120, 121};
    const struct {
        int device;
        std::optional<std::vector<int>> known;
        bool cubin_output;
        CompileTarget want;
    } cases[] = {
        {89, nvrtc13, true, {"sm_89", Output::Cubin}},
        {100, nvrtc13, true, {"sm_100", Output::Cubin}},
        {75, nvrtc13, true, {"sm_75", Output::Cubin}},
        // A device newer than NVRTC: PTX of the newest architecture it runs, compiled by the driver.
        {89, std::vector<int>{75, 80, 86}, true, {"compute_86", Output::Ptx}},
        {130, nvrtc13, true, {"compute_121", Output::Ptx}},
        // Older than anything NVRTC knows: its own architecture, which NVRTC then refuses itself.
        {61, nvrtc13, true, {"compute_61", Output::Ptx}},
        {89, std::vector<int>{}, true, {"compute_89", Output::Ptx}},
        // An NVRTC that cannot list what it knows, or hands out no CUBIN images.
        {89, std::nullopt, true, {"compute_89", Output::Ptx}},
        {89, nvrtc13, false, {"compute_89", Output::Ptx}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compile_target(c.device, c.known, c.cubin_output), c.want)
            << c.device << " -> " << c.want.architecture;
    }
}

TEST(CudaCompileTarget, TheToolkitsNvrtcListsWhatItKnows) {
    const auto nvrtc = toolkit_nvrtc();
    if (!nvrtc) GTEST_SKIP() << "NVRTC of the CUDA toolkit not found";
    EXPECT_TRUE(nvrtc->has_cubin_output());
    const auto known = nvrtc->supported_architectures();
    ASSERT_TRUE(known);
    // Every NVRTC since CUDA 11.8 knows sm_89; the sm_XY it names compile to machine code.
    EXPECT_NE(std::find(known->begin(), known->end(), 89), known->end());
    for (const int arch : *known) {
        const auto target = compile_target(arch, known, true);
        EXPECT_EQ(target.architecture, "sm_" + std::to_string(arch));
        auto cubin = nvrtc->compile("extern \"C\" __global__ void f(float* p) { p[threadIdx.x] = 1.0f; }", "f.cu",
                                    nvrtc_options(target.architecture), target.output);
        EXPECT_TRUE(cubin) << arch << ": " << cubin.error();
    }
}

TEST(Nvrtc, MissingLibraryOrEntryPointIsAnError) {
    auto missing = gpu::nvrtc::Nvrtc::open("libkestrune_no_such_nvrtc.so");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot load libkestrune_no_such_nvrtc.so"), std::string::npos);
    // The C library opens but has none of NVRTC's entry points.
    auto wrong = gpu::nvrtc::Nvrtc::open("libc.so.6");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("lacks the entry point nvrtcGetErrorString"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace kestrune::kernels
