// Our own declarations of the NVRTC entry points the kernel runtime uses. NVRTC is opened at run
// time (nvrtc.h), so the build needs no toolkit; where it is installed, a test checks every line
// here against the toolkit's header.
#pragma once

#include <cstddef>

namespace kestrune::gpu::nvrtc {

using NvrtcResult = int;  // nvrtcResult
struct ProgramOpaque;
using Program = ProgramOpaque*;  // nvrtcProgram

inline constexpr NvrtcResult kNvrtcSuccess = 0;
inline constexpr NvrtcResult kNvrtcErrorCompilation = 6;

extern "C" {
using GetErrorStringFn = const char* (*)(NvrtcResult result);
using VersionFn = NvrtcResult (*)(int* major, int* minor);
using CreateProgramFn = NvrtcResult (*)(Program* program, const char* source, const char* name, int header_count,
                                        const char* const* headers, const char* const* include_names);
using DestroyProgramFn = NvrtcResult (*)(Program* program);
using CompileProgramFn = NvrtcResult (*)(Program program, int option_count, const char* const* options);
using GetPtxSizeFn = NvrtcResult (*)(Program program, std::size_t* size);
using GetPtxFn = NvrtcResult (*)(Program program, char* ptx);
using GetProgramLogSizeFn = NvrtcResult (*)(Program program, std::size_t* size);
using GetProgramLogFn = NvrtcResult (*)(Program program, char* log);
}

// X(member, exported name, our type, the header's API name).
#define KESTRUNE_NVRTC_ENTRY_POINTS(X)                                                 \
    X(get_error_string, "nvrtcGetErrorString", GetErrorStringFn, nvrtcGetErrorString)   \
    X(version, "nvrtcVersion", VersionFn, nvrtcVersion)                                \
    X(create_program, "nvrtcCreateProgram", CreateProgramFn, nvrtcCreateProgram)       \
    X(destroy_program, "nvrtcDestroyProgram", DestroyProgramFn, nvrtcDestroyProgram)   \
    X(compile_program, "nvrtcCompileProgram", CompileProgramFn, nvrtcCompileProgram)   \
    X(get_ptx_size, "nvrtcGetPTXSize", GetPtxSizeFn, nvrtcGetPTXSize)                  \
    X(get_ptx, "nvrtcGetPTX", GetPtxFn, nvrtcGetPTX)                                   \
    X(get_program_log_size, "nvrtcGetProgramLogSize", GetProgramLogSizeFn, nvrtcGetProgramLogSize) \
    X(get_program_log, "nvrtcGetProgramLog", GetProgramLogFn, nvrtcGetProgramLog)

struct EntryPoints {
#define KESTRUNE_NVRTC_ENTRY_MEMBER(member, name, type, api) type member = nullptr;
    KESTRUNE_NVRTC_ENTRY_POINTS(KESTRUNE_NVRTC_ENTRY_MEMBER)
#undef KESTRUNE_NVRTC_ENTRY_MEMBER
};

}  // namespace kestrune::gpu::nvrtc
