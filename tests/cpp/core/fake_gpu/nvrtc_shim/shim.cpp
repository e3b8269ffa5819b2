// A test-only stand-in for NVRTC (tests put its folder first on the library path): every call
// goes to the real NVRTC, whose path is fixed when the shim is built, so the compiler really
// compiles and the PTX and CUBIN images are real. Each program's source is kept from its creation,
// and each PTX text or CUBIN image handed out is recorded with it (records.h), so the fake CUDA
// driver can tell which source an image it is asked to load came from. A CUBIN is recorded with
// the PTX of the same compilation too, from which the fake reads its entries' parameters.
//
// Configured by the one variable KESTRUNE_FAKE_NVRTC, read at every call: entries separated by ';'
//   fail          every call fails (NVRTC_ERROR_INTERNAL_ERROR; no error string) without reaching
//                 the real library
//   archs=N,...   the architectures nvrtcGetNumSupportedArchs and nvrtcGetSupportedArchs report
//                 (89 for sm_89; none when empty), as an NVRTC that knows only these would
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_core/src/gpu/nvrtc_api.h"
#include "tests/cpp/core/fake_gpu/nvrtc_shim/records.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kestrune::gpu::nvrtc;

namespace {

constexpr NvrtcResult kInvalidInput = 3;    // NVRTC_ERROR_INVALID_INPUT
constexpr NvrtcResult kInternalError = 11;  // NVRTC_ERROR_INTERNAL_ERROR

// The entries of the configuration, in order.
std::vector<std::string> settings() {
    std::vector<std::string> entries;
    const char* config = std::getenv("KESTRUNE_FAKE_NVRTC");
    std::string_view rest = config != nullptr ? config : "";
    while (!rest.empty()) {
        const auto end = rest.find(';');
        entries.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return entries;
}

bool failing() {
    for (const auto& entry : settings()) {
        if (entry == "fail") return true;
    }
    return false;
}

// The architectures of an "archs=" entry, or nothing when the configuration has none.
std::optional<std::vector<int>> configured_archs() {
    for (const auto& entry : settings()) {
        if (!entry.starts_with("archs=")) continue;
        std::vector<int> archs;
        std::string_view list = std::string_view(entry).substr(6);
        while (!list.empty()) {
            const auto end = list.find(',');
            archs.push_back(std::atoi(std::string(list.substr(0, end)).c_str()));
            list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
        return archs;
    }
    return std::nullopt;
}

// The real library's entry points, resolved once; all null when it cannot be opened.
const EntryPoints& real() {
    static const EntryPoints entry = [] {
        EntryPoints e;
        void* handle = dlopen(KESTRUNE_REAL_NVRTC, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return e;
#define SHIM_RESOLVE(member, name, type, api, need) e.member = reinterpret_cast<type>(dlsym(handle, name));
        KESTRUNE_NVRTC_ENTRY_POINTS(SHIM_RESOLVE)
#undef SHIM_RESOLVE
        return e;
    }();
    return entry;
}

struct Sources {
    std::mutex lock;
    std::map<Program, std::string> by_program;
};

Sources& sources() {
    static Sources s;
    return s;
}

}  // namespace

// Forwards a call, or fails it when configured to or when the real entry point is missing.
#define SHIM_FORWARD(member, ...)                                       \
    do {                                                                \
        if (failing() || real().member == nullptr) return kInternalError; \
        return real().member(__VA_ARGS__);                              \
    } while (0)

SHIM_EXPORT const char* nvrtcGetErrorString(NvrtcResult result) {
    if (failing() || real().get_error_string == nullptr) return nullptr;
    return real().get_error_string(result);
}

SHIM_EXPORT NvrtcResult nvrtcVersion(int* major, int* minor) { SHIM_FORWARD(version, major, minor); }

SHIM_EXPORT NvrtcResult nvrtcCreateProgram(Program* program, const char* source, const char* name, int header_count,
                                           const char* const* headers, const char* const* include_names) {
    if (failing() || real().create_program == nullptr) return kInternalError;
    const NvrtcResult result = real().create_program(program, source, name, header_count, headers, include_names);
    if (result == kNvrtcSuccess && program != nullptr && source != nullptr) {
        std::lock_guard guard(sources().lock);
        sources().by_program[*program] = source;
    }
    return result;
}

SHIM_EXPORT NvrtcResult nvrtcDestroyProgram(Program* program) {
    if (failing() || real().destroy_program == nullptr) return kInternalError;
    const Program gone = program != nullptr ? *program : nullptr;
    const NvrtcResult result = real().destroy_program(program);
    if (result == kNvrtcSuccess) {
        std::lock_guard guard(sources().lock);
        sources().by_program.erase(gone);
    }
    return result;
}

SHIM_EXPORT NvrtcResult nvrtcCompileProgram(Program program, int option_count, const char* const* options) {
    SHIM_FORWARD(compile_program, program, option_count, options);
}

SHIM_EXPORT NvrtcResult nvrtcGetPTXSize(Program program, std::size_t* size) { SHIM_FORWARD(get_ptx_size, program, size); }

SHIM_EXPORT NvrtcResult nvrtcGetPTX(Program program, char* ptx) {
    if (failing() || real().get_ptx == nullptr) return kInternalError;
    const NvrtcResult result = real().get_ptx(program, ptx);
    if (result == kNvrtcSuccess && ptx != nullptr) {
        std::lock_guard guard(sources().lock);
        const auto found = sources().by_program.find(program);
        if (found != sources().by_program.end()) kestrune_nvrtc_shim_record(ptx, found->second.c_str());
    }
    return result;
}

SHIM_EXPORT NvrtcResult nvrtcGetProgramLogSize(Program program, std::size_t* size) {
    SHIM_FORWARD(get_program_log_size, program, size);
}

SHIM_EXPORT NvrtcResult nvrtcGetProgramLog(Program program, char* log) { SHIM_FORWARD(get_program_log, program, log); }

SHIM_EXPORT NvrtcResult nvrtcGetCUBINSize(Program program, std::size_t* size) {
    SHIM_FORWARD(get_cubin_size, program, size);
}

SHIM_EXPORT NvrtcResult nvrtcGetCUBIN(Program program, char* cubin) {
    if (failing() || real().get_cubin == nullptr || real().get_cubin_size == nullptr) return kInternalError;
    const NvrtcResult result = real().get_cubin(program, cubin);
    std::size_t size = 0;
    if (result != kNvrtcSuccess || cubin == nullptr || real().get_cubin_size(program, &size) != kNvrtcSuccess) {
        return result;
    }
    // The same compilation's PTX, from which the fake learns the entries' parameter lists.
    std::string ptx;
    std::size_t ptx_size = 0;
    if (real().get_ptx_size(program, &ptx_size) == kNvrtcSuccess && ptx_size > 0) {
        ptx.resize(ptx_size);
        if (real().get_ptx(program, ptx.data()) != kNvrtcSuccess) ptx.clear();
    }
    std::lock_guard guard(sources().lock);
    const auto found = sources().by_program.find(program);
    if (found != sources().by_program.end()) {
        kestrune_nvrtc_shim_record_image(cubin, size, found->second.c_str(), ptx.empty() ? nullptr : ptx.c_str());
    }
    return result;
}

SHIM_EXPORT NvrtcResult nvrtcGetNumSupportedArchs(int* count) {
    if (failing()) return kInternalError;
    if (const auto archs = configured_archs()) {
        if (count == nullptr) return kInvalidInput;
        *count = static_cast<int>(archs->size());
        return kNvrtcSuccess;
    }
    SHIM_FORWARD(get_num_supported_archs, count);
}

SHIM_EXPORT NvrtcResult nvrtcGetSupportedArchs(int* archs) {
    if (failing()) return kInternalError;
    if (const auto configured = configured_archs()) {
        if (archs == nullptr) return kInvalidInput;
        std::copy(configured->begin(), configured->end(), archs);
        return kNvrtcSuccess;
    }
    SHIM_FORWARD(get_supported_archs, archs);
}
