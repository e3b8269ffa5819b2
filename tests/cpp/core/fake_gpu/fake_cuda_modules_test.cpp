// The fake driver's module and launch side, through the device layer: which kernel texts it
// loads for which driver and device, how it checks launches, the launch log, and kernels run
// through the harness only when the host could observe their results.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_set.h"
#include "kestrune_core/src/gpu/device_buffer.h"
#include "kestrune_core/src/gpu/kernel_parameters.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::gpu::cuda {
namespace {

using core::ptx::kernel_modules;
using core::ptx::KernelModule;
using test::open_fake_device;

std::vector<std::string_view> entry_names(const KernelModule& module) {
    std::vector<std::string_view> names;
    for (const auto& entry : module.entries) names.push_back(entry.name);
    return names;
}

// Loads `text` under the module's name and asks for every one of its entries, so a text lacking
// any of them fails. Passing the text separately lets a test load an edited copy of module.ptx.
Status<DriverError> load(CudaDevice& device, const KernelModule& module, std::string_view text) {
    const auto names = entry_names(module);
    return device.load_module(std::string(module.name), text, names);
}

// Opens a device with `config` and tries each kernel module's own text in turn, collecting the
// names that load; a failed load just leaves that name out.
std::set<std::string> loadable_modules(const std::string& config) {
    auto device = open_fake_device(config);
    std::set<std::string> loaded;
    for (const KernelModule& module : kernel_modules()) {
        if (load(*device, module, module.ptx)) loaded.emplace(module.name);
    }
    return loaded;
}

TEST(FakeCudaModules, LoadsTheKernelTextsThatTheDeviceAndDriverCanRun) {
    // Eleven modules; at cc 8.9 and above every one loads.
    const std::set<std::string> all{"q4k", "q6k",      "elem",    "attn",  "prefill_attn", "q4k_dp4a",
                                    "q8_quant", "q4k_mma", "fused", "fused_rn",     "fused_np"};
    // Below 8.9, q4k, q6k, elem and attn no longer load. Below 8.0 q4k_mma drops too, at 6.1 only
    // q4k_dp4a and q8_quant remain, and at 5.2 nothing does.
    const std::set<std::string> below_89{"prefill_attn", "q4k_dp4a", "q8_quant", "q4k_mma",
                                         "fused",        "fused_rn", "fused_np"};
    const std::set<std::string> below_80{"prefill_attn", "q4k_dp4a", "q8_quant", "fused", "fused_rn", "fused_np"};
    const struct {
        std::string config;
        std::set<std::string> loaded;
    } cases[] = {
        {"gpu=cc:8.9", all},
        {"gpu=cc:9.0", all},
        {"gpu=cc:8.6", below_89},
        {"gpu=cc:8.0", below_89},
        {"gpu=cc:7.5", below_80},
        {"gpu=cc:6.1", {"q4k_dp4a", "q8_quant"}},
        {"gpu=cc:5.2", {}},
        // Every text is PTX ISA 8.0: the first driver that reads it is 12.0.
        {"driver=12000;gpu=cc:8.9", all},
        {"driver=11080;gpu=cc:8.9", {}},
        {"gpu=cc:8.9;refuse=q4k_mma+fused", {"q4k", "q6k", "elem", "attn", "prefill_attn", "q4k_dp4a", "q8_quant",
                                             "fused_rn", "fused_np"}},
    };
    // Each configuration gets its own device, and the configuration is printed with any mismatch
    // so the failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(loadable_modules(c.config), c.loaded) << c.config;
}

// Replaces only the first occurrence of `from`; the expectation names the marker when the text
// does not contain it.
std::string replaced(std::string_view text, const std::string& from, const std::string& to) {
    std::string out(text);
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
}

TEST(FakeCudaModules, RefusesTextsAboveTheDriverOrDeviceAndAnyOtherText) {
    auto device = open_fake_device("driver=12080;gpu=cc:8.9");
    // The cases below edit this module's text, so the first module must be q4k.
    const KernelModule& q4k = kernel_modules()[0];
    ASSERT_EQ(q4k.name, "q4k");
    const struct {
        std::string text;
        CuResult code;
    } cases[] = {
        {replaced(q4k.ptx, "\n.version 8.0", "\n.version 8.8"), 222},  // a 12.8 driver reads up to 8.7
        {replaced(q4k.ptx, "\n.target sm_89", "\n.target sm_90"), 209},
        {replaced(q4k.ptx, "\n.version 8.0", "\n.version 8.7"), 218},  // readable, but not a text the fake knows
        {std::string(q4k.ptx) + "\n", 218},
        {".target sm_89\n", 218},  // no version
    };
    // The codes are the header's kUnsupportedPtxVersion (222), kNoBinaryForGpu (209) and
    // kInvalidPtx (218): a version past the driver, a target other than the device's, and any text
    // that is not exactly a known one, even with one newline added.
    for (const auto& c : cases) {
        auto loaded = load(*device, q4k, c.text);
        // Only the first 200 characters go into a failure message.
        ASSERT_FALSE(loaded) << c.text.substr(0, 200);
        EXPECT_EQ(loaded.error().code, c.code) << loaded.error().text;
    }
    // After five refused loads no function of q4k can be found: a refused text leaves nothing
    // loaded.
    EXPECT_FALSE(device->function("q4k", "q4k_matmul_f32"));

    // Entries are looked up by name: one the text lacks fails the load, and nothing stays loaded.
    const KernelModule& elem = *core::ptx::find_kernel_module("elem");
    const std::string_view with_unknown[] = {"rmsnorm_f32", "matmul_f32"};
    auto missing = device->load_module("elem", elem.ptx, with_unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "CUDA_ERROR_NOT_FOUND: named symbol not found");
    // The entry asked for alongside the missing one is not kept either.
    EXPECT_FALSE(device->function("elem", "rmsnorm_f32"));
    // The same module then loads with its full entry list, so the failed load left nothing that
    // blocks a reload.
    ASSERT_TRUE(load(*device, elem, elem.ptx));
    EXPECT_TRUE(device->function("elem", "vadd_f32"));
}

// A file that does not exist yet gives an empty vector, the same as an empty log.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// device is declared first, so it is destroyed last, after the three buffers allocated on it.
struct VaddFixture {
    std::shared_ptr<CudaDevice> device;
    CuFunction vadd{};
    DeviceBuffer a, b, out;
    int n;
};

// Builds a[i] = i, b[i] = 0.5 and a zeroed output of n floats (n * 4 bytes), so one vadd_f32 run
// leaves out[i] = i + 0.5. EXPECT is used rather than ASSERT because gtest's ASSERT only works in
// functions returning void.
VaddFixture vadd_fixture(const std::string& config, int n) {
    auto device = open_fake_device(config);
    const KernelModule& elem = *core::ptx::find_kernel_module("elem");
    EXPECT_TRUE(load(*device, elem, elem.ptx));
    std::vector<float> a(static_cast<std::size_t>(n)), b(a.size());
    for (int i = 0; i < n; ++i) {
        a[static_cast<std::size_t>(i)] = static_cast<float>(i);
        b[static_cast<std::size_t>(i)] = 0.5f;
    }
    auto up_a = device->upload(std::as_bytes(std::span(a)));
    auto up_b = device->upload(std::as_bytes(std::span(b)));
    auto out = device->alloc_zeroed(a.size() * 4);
    return {device, *device->function("elem", "vadd_f32"), std::move(*up_a), std::move(*up_b), std::move(*out), n};
}

// vadd_f32's parameters: a, b, out, n.
KernelParameters vadd_parameters(CuDevicePtr a, CuDevicePtr b, CuDevicePtr out, int n) {
    KernelParameters parameters;
    // The order follows the entry's list: three device addresses, then n as a 32-bit value.
    parameters.address(a).address(b).address(out).u32(static_cast<std::uint32_t>(n));
    return parameters;
}

TEST(FakeCudaLaunches, RunThroughTheHarnessAtTheNextSynchronisationAndAreLogged) {
    const test::TempFolder folder;
    const std::string log = (folder.path() / "launches.jsonl").string();
    // A grid of 2 blocks of 1024 threads gives 2048 threads for the 1500 elements.
    VaddFixture f = vadd_fixture("gpu=cc:8.9;log=" + log, 1500);
    CuDevicePtr a = f.a.address(), b = f.b.address(), out = f.out.address();
    ASSERT_TRUE(f.device->launch(f.vadd, {2, 1, 1}, {1024, 1, 1}, 0, vadd_parameters(a, b, out, f.n).bytes()));
    ASSERT_TRUE(f.device->make_current());
    // Device addresses are host addresses in the fake: nothing ran yet.
    const auto* raw = reinterpret_cast<const float*>(out);
    EXPECT_EQ(raw[7], 0.0f);
    ASSERT_TRUE(f.device->synchronize());
    // Synchronising ran the queue: out[7] = a[7] + b[7] = 7 + 0.5.
    EXPECT_EQ(raw[7], 7.5f);

    // A copy is a synchronisation point too: the second launch adds a into out in place.
    ASSERT_TRUE(f.device->launch(f.vadd, {2, 1, 1}, {1024, 1, 1}, 0, vadd_parameters(a, out, out, f.n).bytes()));
    std::vector<float> host(1500);
    ASSERT_TRUE(f.device->download(out, std::as_writable_bytes(std::span(host))));
    // out[1499] was 1499.5, and the in-place launch adds a[1499] = 1499, giving 2998.5; the
    // download ran that launch first.
    EXPECT_EQ(host[1499], 1499.0f * 2 + 0.5f);

    const auto lines = lines_of(log);
    // One line per accepted launch: the first vadd and the in-place one.
    ASSERT_EQ(lines.size(), 2u);
    // params lists the three device addresses in decimal and then n.
    EXPECT_EQ(lines[0], "{\"kernel\":\"vadd_f32\",\"module\":\"elem\",\"grid\":[2,1,1],\"block\":[1024,1,1],\"shared\":0,"
                        "\"params\":[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(out) +
                        ",1500]}");
}

TEST(FakeCudaLaunches, AreCheckedAgainstTheDeviceLimitsAndTheEntrysParameters) {
    const test::TempFolder folder;
    const std::string log = (folder.path() / "launches.jsonl").string();
    VaddFixture f = vadd_fixture("gpu=cc:8.9;log=" + log, 64);
    CuDevicePtr a = f.a.address(), b = f.b.address(), out = f.out.address();
    // out holds 64 floats, 256 bytes; past_the_end lies 4096 bytes beyond its end, and address 0
    // is in no allocation.
    const CuDevicePtr past_the_end = out + 64 * 4 + 4096, nowhere = 0;
    // 32 * 32 * 2 is 2048 threads, twice the 1024 per block accepted; 49153 is one byte above 48
    // KiB.
    const struct {
        const char* what;
        Dim3 grid, block;
        unsigned shared;
        CuDevicePtr output;
    } cases[] = {
        {"grid of 0", {0, 1, 1}, {64, 1, 1}, 0, out},
        {"block of 0", {1, 1, 1}, {0, 1, 1}, 0, out},
        {"block x above 1024", {1, 1, 1}, {1025, 1, 1}, 0, out},
        {"more than 1024 threads", {1, 1, 1}, {32, 32, 2}, 0, out},
        {"block z above 64", {1, 1, 1}, {1, 1, 65}, 0, out},
        {"grid y above 65535", {1, 65536, 1}, {64, 1, 1}, 0, out},
        {"grid z above 65535", {1, 1, 65536}, {64, 1, 1}, 0, out},
        {"shared above 48 KiB", {1, 1, 1}, {64, 1, 1}, 49153, out},
        {"address outside every allocation", {1, 1, 1}, {64, 1, 1}, 0, past_the_end},
        {"null address", {1, 1, 1}, {64, 1, 1}, 0, nowhere},
    };
    for (const auto& c : cases) {
        auto launched = f.device->launch(f.vadd, c.grid, c.block, c.shared, vadd_parameters(a, b, c.output, f.n).bytes());
        ASSERT_FALSE(launched) << c.what;
        EXPECT_EQ(launched.error().code, kErrorInvalidValue) << c.what;
    }
    // A block of exactly 1024 threads with exactly 49152 bytes of shared memory is accepted.
    ASSERT_TRUE(f.device->launch(f.vadd, {1, 1, 1}, {1024, 1, 1}, 49152, vadd_parameters(a, b, out, f.n).bytes()))
        << "the limits themselves";
    EXPECT_EQ(lines_of(log).size(), 1u) << "refused launches are not logged";

    // A thread without the context current cannot launch.
    std::thread([&] {
        const EntryPoints& api = f.device->driver().api();
        // The current context is kept per thread and this new thread has none, so the launch is
        // refused with kErrorInvalidContext.
        void* values[] = {&a, &b, &out, &f.n};
        EXPECT_EQ(api.launch_kernel(f.vadd, 1, 1, 1, 64, 1, 1, 0, nullptr, values, nullptr), kErrorInvalidContext);
    }).join();
    // Runs the one launch that was accepted.
    ASSERT_TRUE(f.device->synchronize());
}

// The parameters come as one buffer with its size, which must be that of the entry's list laid
// out without tail padding. A buffer that is short, long or names no size, and the array form
// (which says nothing of its length), are refused before anything is read beyond what the caller
// passed: a missing value used to be read from past the end of the caller's array.
TEST(FakeCudaLaunches, AreRefusedWhenTheirParametersDoNotMatchTheEntrysList) {
    const test::TempFolder folder;
    const std::string log = (folder.path() / "launches.jsonl").string();
    VaddFixture f = vadd_fixture("gpu=cc:8.9;log=" + log, 64);
    const CuDevicePtr a = f.a.address(), b = f.b.address(), out = f.out.address();
    const auto n = static_cast<std::uint32_t>(f.n);
    // Each list differs from a, b, out, n: n or a left out, n widened to an address, an extra
    // value, or nothing at all, so the buffer's length never matches the entry's.
    KernelParameters last_missing, first_missing, count_of_64_bits, one_too_many, none;
    last_missing.address(a).address(b).address(out);
    first_missing.address(b).address(out).u32(n);
    count_of_64_bits.address(a).address(b).address(out).address(n);
    one_too_many.address(a).address(b).address(out).u32(n).u32(n);
    for (const auto* wrong : {&last_missing, &first_missing, &count_of_64_bits, &one_too_many, &none}) {
        auto launched = f.device->launch(f.vadd, {1, 1, 1}, {64, 1, 1}, 0, wrong->bytes());
        ASSERT_FALSE(launched) << wrong->bytes().size() << " bytes";
        EXPECT_EQ(launched.error().code, kErrorInvalidValue) << wrong->bytes().size() << " bytes";
    }

    // The driver's own forms, through the entry point.
    const EntryPoints& api = f.device->driver().api();
    ASSERT_TRUE(f.device->make_current());
    const KernelParameters right = vadd_parameters(a, b, out, f.n);
    // launch_kernel takes non-const pointers, so the const buffer is cast for it.
    void* data = const_cast<std::byte*>(right.bytes().data());
    // too_big is four bytes more than the list, for the "size beyond the list" case.
    std::size_t size = right.bytes().size(), too_big = size + 4;
    const auto marker = [](std::uintptr_t value) { return reinterpret_cast<void*>(value); };
    void* pointer_only[] = {marker(kLaunchParamBufferPointer), data, marker(kLaunchParamEnd)};
    void* size_only[] = {marker(kLaunchParamBufferSize), &size, marker(kLaunchParamEnd)};
    void* larger_size[] = {marker(kLaunchParamBufferPointer), data, marker(kLaunchParamBufferSize), &too_big,
                           marker(kLaunchParamEnd)};
    void* unknown_marker[] = {marker(kLaunchParamBufferPointer), data, marker(7), &size, marker(kLaunchParamEnd)};
    // All 16 slots alternate the size marker and &size, with no end marker anywhere.
    void* no_end[16];
    for (int i = 0; i < 16; i += 2) no_end[i] = marker(kLaunchParamBufferSize), no_end[i + 1] = &size;
    void* both_forms[] = {marker(kLaunchParamBufferPointer), data, marker(kLaunchParamBufferSize), &size,
                          marker(kLaunchParamEnd)};
    CuDevicePtr values[] = {a, b, out};
    // Three value pointers for a four-parameter entry: n is missing, and the array itself carries
    // no length.
    void* array_without_n[] = {&values[0], &values[1], &values[2]};
    const struct {
        const char* what;
        void** parameters;
        void** extra;
    } forms[] = {
        {"a pointer without a size", nullptr, pointer_only},
        {"a size without a pointer", nullptr, size_only},
        {"a size beyond the list", nullptr, larger_size},
        {"an unknown marker", nullptr, unknown_marker},
        {"no end marker", nullptr, no_end},
        {"both forms at once", array_without_n, both_forms},
        {"an array of pointers, one value missing", array_without_n, nullptr},
        {"no parameters at all", nullptr, nullptr},
    };
    // The context was made current above, so each refusal here comes from the parameter check and
    // not the context one.
    for (const auto& form : forms) {
        EXPECT_EQ(api.launch_kernel(f.vadd, 1, 1, 1, 64, 1, 1, 0, nullptr, form.parameters, form.extra),
                  kErrorInvalidValue)
            << form.what;
    }
    EXPECT_TRUE(lines_of(log).empty()) << "refused launches are not logged";

    // The buffer as the device layer passes it still runs.
    void* buffer_and_size[] = {marker(kLaunchParamBufferSize), &size, marker(kLaunchParamBufferPointer), data,
                               marker(kLaunchParamEnd)};
    ASSERT_EQ(api.launch_kernel(f.vadd, 1, 1, 1, 64, 1, 1, 0, nullptr, nullptr, buffer_and_size), kSuccess);
    std::vector<float> host(64);
    ASSERT_TRUE(f.device->download(out, std::as_writable_bytes(std::span(host))));
    // out[5] = a[5] + b[5] = 5 + 0.5.
    EXPECT_EQ(host[5], 5.5f);
    // Only this launch was logged; none of the eight refused forms added a line.
    EXPECT_EQ(lines_of(log).size(), 1u);
}

// A device's grid y limit is configurable: it reports it, and refuses a launch beyond it.
TEST(FakeCudaLaunches, GridYIsCheckedAgainstTheDevicesOwnLimit) {
    // The default limit is 65535; grid_y:4 in the gpu entry lowers it to 4.
    const struct {
        std::string config;
        int limit;
    } cases[] = {{"gpu=cc:8.9", 65535}, {"gpu=cc:8.9,grid_y:4", 4}};
    for (const auto& c : cases) {
        VaddFixture f = vadd_fixture(c.config, 64);
        EXPECT_EQ(f.device->attribute(DeviceAttribute::MaxGridDimY).value(), c.limit) << c.config;
        const KernelParameters parameters = vadd_parameters(f.a.address(), f.b.address(), f.out.address(), f.n);
        const auto rows = static_cast<unsigned>(c.limit);
        // A grid exactly at the limit is accepted, and one row more is refused.
        EXPECT_TRUE(f.device->launch(f.vadd, {1, rows, 1}, {64, 1, 1}, 0, parameters.bytes())) << c.config;
        auto beyond = f.device->launch(f.vadd, {1, rows + 1, 1}, {64, 1, 1}, 0, parameters.bytes());
        ASSERT_FALSE(beyond) << c.config;
        EXPECT_EQ(beyond.error().code, kErrorInvalidValue) << c.config;
        // Runs the accepted launch before the next case opens its own device.
        EXPECT_TRUE(f.device->synchronize());
    }
}

TEST(FakeCudaLaunches, AKernelThatFailsInTheHarnessFailsTheNextSynchronisation) {
    // The tensor-core product needs whole warps: a block of 48 threads leaves lanes inactive.
    auto device = open_fake_device("gpu=cc:8.9");
    const KernelModule& mma = *core::ptx::find_kernel_module("q4k_mma");
    ASSERT_TRUE(load(*device, mma, mma.ptx));
    auto w = device->alloc_zeroed(144);
    auto blocks = device->alloc_zeroed(8 * 40);
    auto y = device->alloc_zeroed(4);
    CuDevicePtr wp = w->address(), bp = blocks->address(), yp = y->address();
    KernelParameters params;
    params.address(wp).address(bp).address(yp).u32(1).u32(1).u32(256).u32(1);  // m, n, k, blocks per row
    ASSERT_TRUE(
        device->launch(*device->function("q4k_mma", "q4k_matmul_mma"), {1, 1, 1}, {48, 1, 1}, 11264, params.bytes()));
    auto synced = device->synchronize();
    ASSERT_FALSE(synced);
    // The synchronisation reports code 719, kLaunchFailed, as its name and text.
    EXPECT_EQ(synced.error().text, "CUDA_ERROR_LAUNCH_FAILED: unspecified launch failure");
    EXPECT_TRUE(device->synchronize()) << "reported once";
}

}  // namespace
}  // namespace kestrune::gpu::cuda
