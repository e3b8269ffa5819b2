// Module and launch entry points of the fake driver.
//
// A load of PTX reads the text's header first: a `.version` above the PTX ISA of the configured
// driver version fails with CUDA_ERROR_UNSUPPORTED_PTX_VERSION, a `.target sm_XY` above the
// device's compute capability with CUDA_ERROR_NO_BINARY_FOR_GPU. Beyond that the fake accepts only
// what it can run (anything else is CUDA_ERROR_INVALID_PTX): the committed texts of the kernel set,
// whose sources are compiled into the fake as host C++ through the emulation harness, and PTX that
// the NVRTC shim produced from the source of one of the harness's portable variants (the shim
// records each text with its source; an identity the harness was not built with is refused).
// A CUBIN image (an ELF file) needs no PTX ISA: machine code for another major version or a newer
// minor one than the device's fails with CUDA_ERROR_NO_BINARY_FOR_GPU, and the fake accepts only
// images the shim recorded from a harness variant's source (else CUDA_ERROR_INVALID_IMAGE). Such a
// module keeps the PTX of the same compilation, which the shim recorded too, as its text. Entries
// are found, with their parameter lists, by the names the text declares.
//
// A launch is checked against the device limits (block dimensions and threads, grid dimensions
// with y against the configured device's limit, dynamic shared bytes) and the entry's parameter
// list, logged, and queued. The parameters come as one buffer through `extra`
// (CU_LAUNCH_PARAM_BUFFER_POINTER and CU_LAUNCH_PARAM_BUFFER_SIZE), whose size must be that of
// the entry's list laid out without tail padding, as a real driver requires; every address
// parameter must point into a live allocation. The other form, an array of pointers to the
// values, says nothing of its length: a missing value would be read from beyond the caller's
// array, so the fake refuses that form with CUDA_ERROR_INVALID_VALUE (the engine never uses it).
// Queued launches run, in order, at the next point where the host could observe device memory:
// a synchronisation, any copy or set, or a free.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tests/cpp/core/fake_gpu/fake_cuda/cubin_image.h"
#include "tests/cpp/core/fake_gpu/fake_cuda/export.h"
#include "tests/cpp/core/fake_gpu/fake_cuda/state.h"
#include "tests/cpp/core/fake_gpu/nvrtc_shim/records.h"

using namespace fake_cuda;
using kestrune::core::ptx::ParamKind;

namespace {

// Device limits of the compute capability 8.x devices the kernel set is built for.
constexpr unsigned kMaxBlockThreads = 1024;
constexpr unsigned kMaxBlockX = 1024, kMaxBlockY = 1024, kMaxBlockZ = 64;
constexpr unsigned kMaxGridX = 2147483647u, kMaxGridZ = 65535;  // y: the device's own (state.h)
constexpr unsigned kMaxDynamicSharedBytes = 48 * 1024;  // without the opt-in attribute

// The markers of cuLaunchKernel's `extra` array (CU_LAUNCH_PARAM_END, _BUFFER_POINTER, _BUFFER_SIZE).
constexpr std::uintptr_t kLaunchParamEnd = 0x00, kLaunchParamBufferPointer = 0x01, kLaunchParamBufferSize = 0x02;

// The highest PTX ISA (major * 10 + minor) that a driver of `version` (1000 * major + 10 * minor
// of its CUDA release) accepts.
int ptx_isa_of_driver(int version) {
    const int major = version / 1000, minor = version % 1000 / 10;
    if (major >= 13) return 90 + minor;
    if (major == 12) {
        constexpr int isa_by_minor[] = {80, 81, 82, 83, 84, 85, 85, 85, 87, 88};
        return minor < 10 ? isa_by_minor[minor] : 88;
    }
    if (major == 11) return 70 + minor;
    return 60;
}

// The first token after `directive` (at the start of a line) in the text, if any.
std::optional<std::string_view> directive_value(std::string_view text, std::string_view directive) {
    for (std::size_t at = text.find(directive); at != std::string_view::npos; at = text.find(directive, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        std::size_t begin = at + directive.size();
        while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
        std::size_t end = begin;
        while (end < text.size() && text[end] != '\n' && text[end] != ' ' && text[end] != ',' && text[end] != '\r') ++end;
        return text.substr(begin, end - begin);
    }
    return std::nullopt;
}

// "8.0" -> 80, "89" -> 89; -1 when malformed.
int two_digit_number(std::string_view digits) {
    int value = 0;
    int count = 0;
    for (const char c : digits) {
        if (c == '.') continue;
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        ++count;
    }
    return count == 0 ? -1 : value;
}

CuResult check_header(const State& s, const Device& device, std::string_view text) {
    const auto version = directive_value(text, ".version");
    const auto target = directive_value(text, ".target");
    if (!version || !target || !target->starts_with("sm_")) return kInvalidPtx;
    const int isa = two_digit_number(*version);
    const int sm = two_digit_number(target->substr(3));
    if (isa < 0 || sm < 0) return kInvalidPtx;
    if (isa > ptx_isa_of_driver(s.driver_version)) return kUnsupportedPtxVersion;
    if (sm > device.major * 10 + device.minor) return kNoBinaryForGpu;
    return kSuccess;
}

// A CUBIN image the NVRTC shim recorded from a harness variant's source, for a device that runs
// its machine code: the module takes the variant and the PTX of the same compilation as its text.
CuResult load_cubin(const Device& device, const void* image, Module& loaded) {
    const auto header = read_cubin_header(image);
    if (!header) return kInvalidImage;
    if (!device_runs_cubin(device.major, device.minor, header->arch)) return kNoBinaryForGpu;
    const char* ptx = nullptr;
    const char* source = kestrune_nvrtc_shim_source_of_image(image, header->size, &ptx);
    const auto* variant = source != nullptr ? kestrune::test::portable_variant_of_source(source) : nullptr;
    if (variant == nullptr || ptx == nullptr) return kInvalidImage;
    loaded.text = ptx;
    loaded.portable = variant;
    loaded.name = variant->module;
    return kSuccess;
}

// The parameter kinds that entry `name` declares in `text`, or nothing when it has no such entry.
std::optional<std::vector<ParamKind>> declared_params(std::string_view text, std::string_view name) {
    const std::string head = ".entry " + std::string(name) + "(";
    const auto at = text.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    const auto close = text.find(')', at);
    std::string_view list = text.substr(at + head.size(), close - at - head.size());
    std::vector<ParamKind> kinds;
    for (auto param = list.find(".param"); param != std::string_view::npos; param = list.find(".param", param + 1)) {
        const std::string_view type = list.substr(param + 7, 4);
        if (type == ".u64" || type == ".b64" || type == ".s64") kinds.push_back(ParamKind::Pointer);
        else if (type == ".u32" || type == ".s32" || type == ".b32") kinds.push_back(ParamKind::Int32);
        else if (type == ".f32") kinds.push_back(ParamKind::Float32);
        else return std::nullopt;
    }
    return kinds;
}

// The size of the one by-value parameter a portable entry declares in `text`
// (".param .align 8 .b8 <name>_param_0[N]"), or nothing for any other parameter list.
std::optional<std::size_t> declared_block_bytes(std::string_view text, std::string_view name) {
    const std::string head = ".entry " + std::string(name) + "(";
    const auto at = text.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    const auto close = text.find(')', at);
    const std::string_view list = text.substr(at + head.size(), close - at - head.size());
    const std::string param = ".param .align 8 .b8 " + std::string(name) + "_param_0[";
    const auto begin = list.find(param);
    if (begin == std::string_view::npos || list.find(".param", begin + 1) != std::string_view::npos) return std::nullopt;
    const auto digits = begin + param.size();
    const auto end = list.find(']', digits);
    if (end == std::string_view::npos || end == digits) return std::nullopt;
    std::size_t bytes = 0;
    for (const char c : list.substr(digits, end - digits)) {
        if (c < '0' || c > '9') return std::nullopt;
        bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
    }
    return bytes;
}

// The argument block of a portable entry: a 64-bit address and a 32-bit length per tensor, the
// scalars and one spare word, with the alignment of its addresses.
std::size_t portable_block_bytes(const kestrune::test::PortableVariant& v) {
    const std::size_t bytes = std::size_t{v.tensors} * 8 + (std::size_t{v.tensors} + v.scalars + 1) * 4;
    return (bytes + 7) / 8 * 8;
}

bool inside_allocation(const State& s, std::uint64_t address) {
    return allocation_holding(s, static_cast<std::uintptr_t>(address), 0) != nullptr;
}

bool within_limits(const Device& device, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared) {
    if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0) return false;
    if (bx > kMaxBlockX || by > kMaxBlockY || bz > kMaxBlockZ) return false;
    if (static_cast<unsigned long long>(bx) * by * bz > kMaxBlockThreads) return false;
    if (gx > kMaxGridX || gy > device.max_grid_y || gz > kMaxGridZ) return false;
    return shared <= kMaxDynamicSharedBytes;
}

// Where each parameter of `f` lies in a launch's parameter buffer, and the buffer's size: each
// parameter at the next offset aligned to its size, no padding after the last. A portable entry
// takes its argument block as its one parameter.
struct ParameterLayout {
    std::vector<std::size_t> offsets;
    std::size_t bytes = 0;
};

ParameterLayout parameter_layout(const Function& f) {
    if (f.portable != nullptr) return {{0}, f.block_bytes};
    ParameterLayout layout;
    for (const ParamKind kind : f.params) {
        const std::size_t size = kind == ParamKind::Pointer ? 8 : 4;
        const std::size_t at = (layout.bytes + size - 1) / size * size;
        layout.offsets.push_back(at);
        layout.bytes = at + size;
    }
    return layout;
}

// The parameter buffer that `extra` names (a pointer and a size, in either order, up to its
// end marker), or nothing when it names no complete buffer or holds an unknown marker.
std::optional<std::span<const std::byte>> parameter_buffer(void** extra) {
    const void* data = nullptr;
    const std::size_t* size = nullptr;
    // A real array holds a few entries: one without its end marker within 16 is refused rather
    // than read on without bound.
    constexpr int kMostEntries = 16;
    for (int i = 0; i < kMostEntries; i += 2) {
        const auto marker = reinterpret_cast<std::uintptr_t>(extra[i]);
        if (marker == kLaunchParamEnd) {
            if (size == nullptr || (data == nullptr && *size != 0)) return std::nullopt;
            return std::span(static_cast<const std::byte*>(data), *size);
        }
        if (marker == kLaunchParamBufferPointer) data = extra[i + 1];
        else if (marker == kLaunchParamBufferSize) size = static_cast<const std::size_t*>(extra[i + 1]);
        else return std::nullopt;
    }
    return std::nullopt;
}

void log_launch(const State& s, const Function& f, const QueuedLaunch& launch) {
    if (s.launch_log.empty()) return;
    const auto& c = launch.config;
    std::string line = "{\"kernel\":\"" + f.name + "\",\"module\":\"" + f.module->name + "\",\"grid\":[" +
                       std::to_string(c.grid.x) + "," + std::to_string(c.grid.y) + "," + std::to_string(c.grid.z) +
                       "],\"block\":[" + std::to_string(c.block.x) + "," + std::to_string(c.block.y) + "," +
                       std::to_string(c.block.z) + "],\"shared\":" + std::to_string(c.shared_bytes) + ",\"params\":[";
    if (f.portable != nullptr) {
        // The argument block: the tensors' addresses, then its 32-bit words (lengths, scalars).
        const std::size_t tensors = f.portable->tensors;
        for (std::size_t i = 0; i < tensors; ++i) {
            std::uint64_t address;
            std::memcpy(&address, launch.block.data() + 8 * i, 8);
            line += (i ? "," : "") + std::to_string(address);
        }
        for (std::size_t at = 8 * tensors; at + 4 <= launch.block.size(); at += 4) {
            std::uint32_t word;
            std::memcpy(&word, launch.block.data() + at, 4);
            line += "," + std::to_string(word);
        }
    }
    for (std::size_t i = 0; i < f.params.size(); ++i) {
        if (i != 0) line += ",";
        const std::uint64_t v = launch.values[i];
        switch (f.params[i]) {
            case ParamKind::Pointer: line += std::to_string(v); break;
            case ParamKind::Int32: line += std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); break;
            case ParamKind::Float32: {
                float value;
                const auto bits = static_cast<std::uint32_t>(v);
                std::memcpy(&value, &bits, 4);
                char text[32];
                std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
                line += text;
                break;
            }
        }
    }
    line += "]}\n";
    std::ofstream(s.launch_log, std::ios::app) << line;
}

}  // namespace

namespace fake_cuda {

CuResult run_queued(State& s) {
    std::vector<QueuedLaunch> queued;
    queued.swap(s.queued);
    for (const QueuedLaunch& launch : queued) {
        std::vector<void*> pointers;
        for (const std::uint64_t& value : launch.values) pointers.push_back(const_cast<std::uint64_t*>(&value));
        if (!launch.block.empty()) pointers.push_back(const_cast<std::byte*>(launch.block.data()));
        const auto status = launch.run(launch.config, pointers.data());
        // The driver's code says only that a launch failed: the harness's text says which and why.
        if (!status.ok()) std::fprintf(stderr, "fake libcuda: launch failed: %s\n", status.error().c_str());
        if (!status.ok() && s.failed_launch == kSuccess) s.failed_launch = kLaunchFailed;
    }
    const CuResult failed = s.failed_launch;
    s.failed_launch = kSuccess;
    return failed;
}

}  // namespace fake_cuda

FAKE_CUDA_EXPORT int cuModuleLoadData(CUmodule* module, const void* image) {
    return enter_with_context("cuModuleLoadData", [&](State& s, Context& context) {
        if (module == nullptr || image == nullptr) return kInvalidValue;
        auto loaded = std::make_unique<Module>();
        loaded->context = &context;
        const bool machine_code = starts_as_elf(image);
        if (machine_code) {
            if (const CuResult cubin = load_cubin(*context.device, image, *loaded); cubin != kSuccess) return cubin;
        } else {
            const std::string_view text(static_cast<const char*>(image));
            if (const CuResult header = check_header(s, *context.device, text); header != kSuccess) return header;
            loaded->text = text;
        }
        for (const auto& candidate : kestrune::core::ptx::kernel_modules()) {
            if (loaded->portable == nullptr && candidate.ptx == loaded->text) loaded->name = candidate.name;
        }
        if (loaded->name.empty()) {
            const char* source = kestrune_nvrtc_shim_source_of(loaded->text.c_str());
            loaded->portable = source != nullptr ? kestrune::test::portable_variant_of_source(source) : nullptr;
            if (loaded->portable == nullptr) return kInvalidPtx;
            loaded->name = loaded->portable->module;
        }
        if (s.refused_modules.contains(loaded->name)) return machine_code ? kInvalidImage : kInvalidPtx;
        *module = loaded.get();
        s.modules.emplace(loaded.get(), std::move(loaded));
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
    return enter_with_context("cuModuleGetFunction", [&](State& s, Context&) {
        if (function == nullptr || name == nullptr) return kInvalidValue;
        const auto found = s.modules.find(static_cast<const Module*>(module));
        if (found == s.modules.end()) return kInvalidHandle;
        Module& m = *found->second;
        std::unique_ptr<Function> entry;
        if (m.portable != nullptr) {
            if (m.portable->kernel + "_f32" != name) return kNotFound;
            // The compiled entry must take the argument block the harness's unit was built for.
            const auto bytes = declared_block_bytes(m.text, name);
            if (!bytes || *bytes != portable_block_bytes(*m.portable)) return kInvalidPtx;
            entry = std::make_unique<Function>(Function{&m, name, {}, m.portable->launch, m.portable, *bytes});
        } else {
            const auto params = declared_params(m.text, name);
            const auto* launcher = kestrune::test::find_kernel_entry_launcher(name);
            if (!params) return kNotFound;
            // The text and the source compiled into the fake must agree, or the run would be wrong.
            if (launcher == nullptr || launcher->params != *params) return kInvalidPtx;
            entry = std::make_unique<Function>(Function{&m, name, *params, launcher->launch, nullptr, 0});
        }
        *function = entry.get();
        s.functions.insert(entry.get());
        m.functions.push_back(std::move(entry));
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuModuleUnload(CUmodule module) {
    return enter_with_context("cuModuleUnload", [&](State& s, Context&) {
        const auto found = s.modules.find(static_cast<const Module*>(module));
        if (found == s.modules.end()) return kInvalidHandle;
        // Launches already queued keep running: they refer to the harness, not to the module.
        for (const auto& f : found->second->functions) s.functions.erase(f.get());
        s.modules.erase(found);
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                    unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                    unsigned int shared_bytes, CUstream stream, void** parameters, void** extra) {
    return enter_with_context("cuLaunchKernel", [&](State& s, Context& context) {
        const auto* f = static_cast<const Function*>(function);
        if (!s.functions.contains(f) || stream != nullptr) return kInvalidHandle;
        if (f->module->context != &context) return kInvalidContext;
        if (parameters != nullptr) return kInvalidValue;  // the form whose count cannot be checked
        const ParameterLayout layout = parameter_layout(*f);
        std::span<const std::byte> buffer;
        if (extra != nullptr) {
            const auto named = parameter_buffer(extra);
            if (!named) return kInvalidValue;
            buffer = *named;
        }
        if (buffer.size() != layout.bytes) return kInvalidValue;
        if (!within_limits(*context.device, grid_x, grid_y, grid_z, block_x, block_y, block_z, shared_bytes)) {
            return kInvalidValue;
        }
        QueuedLaunch launch{f->run,
                            {{grid_x, grid_y, grid_z}, {block_x, block_y, block_z}, shared_bytes, s.order, s.order_seed},
                            {},
                            {}};
        if (f->portable != nullptr) {
            // Every tensor's address and length must lie inside one live allocation.
            launch.block.assign(buffer.begin(), buffer.end());
            const std::size_t tensors = f->portable->tensors;
            for (std::size_t t = 0; t < tensors; ++t) {
                std::uint64_t address;
                std::uint32_t length;
                std::memcpy(&address, launch.block.data() + 8 * t, 8);
                std::memcpy(&length, launch.block.data() + 8 * tensors + 4 * t, 4);
                if (allocation_holding(s, static_cast<std::uintptr_t>(address), std::size_t{length} * 4) == nullptr) {
                    return kInvalidValue;
                }
            }
        }
        for (std::size_t i = 0; i < f->params.size(); ++i) {
            std::uint64_t value = 0;
            std::memcpy(&value, buffer.data() + layout.offsets[i], f->params[i] == ParamKind::Pointer ? 8 : 4);
            if (f->params[i] == ParamKind::Pointer && !inside_allocation(s, value)) return kInvalidValue;
            launch.values.push_back(value);
        }
        log_launch(s, *f, launch);
        s.queued.push_back(std::move(launch));
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuCtxSynchronize() {
    return enter_with_context("cuCtxSynchronize", [](State& s, Context&) { return run_queued(s); });
}
