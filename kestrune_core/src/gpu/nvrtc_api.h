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
using GetCubinSizeFn = NvrtcResult (*)(Program program, std::size_t* size);
using GetCubinFn = NvrtcResult (*)(Program program, char* cubin);
using GetNumSupportedArchsFn = NvrtcResult (*)(int* count);
using GetSupportedArchsFn = NvrtcResult (*)(int* archs);
}

// Whether a library without the entry point still opens: the CUBIN output (NVRTC 11.1 on) and
// the list of known architectures (11.2 on) are used where present; without them every variant is
// compiled to PTX.
inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// X(member, exported name, our type, the header's API name, kRequired or kOptional).
#define KESTRUNE_NVRTC_ENTRY_POINTS(X)                                                                   \
    X(get_error_string, "nvrtcGetErrorString", GetErrorStringFn, nvrtcGetErrorString, kRequired)          \
    X(version, "nvrtcVersion", VersionFn, nvrtcVersion, kRequired)                                       \
    X(create_program, "nvrtcCreateProgram", CreateProgramFn, nvrtcCreateProgram, kRequired)              \
    X(destroy_program, "nvrtcDestroyProgram", DestroyProgramFn, nvrtcDestroyProgram, kRequired)          \
    X(compile_program, "nvrtcCompileProgram", CompileProgramFn, nvrtcCompileProgram, kRequired)          \
    X(get_ptx_size, "nvrtcGetPTXSize", GetPtxSizeFn, nvrtcGetPTXSize, kRequired)                         \
    X(get_ptx, "nvrtcGetPTX", GetPtxFn, nvrtcGetPTX, kRequired)                                          \
    X(get_program_log_size, "nvrtcGetProgramLogSize", GetProgramLogSizeFn, nvrtcGetProgramLogSize, kRequired) \
    X(get_program_log, "nvrtcGetProgramLog", GetProgramLogFn, nvrtcGetProgramLog, kRequired)             \
    X(get_cubin_size, "nvrtcGetCUBINSize", GetCubinSizeFn, nvrtcGetCUBINSize, kOptional)                 \
    X(get_cubin, "nvrtcGetCUBIN", GetCubinFn, nvrtcGetCUBIN, kOptional)                                  \
    X(get_num_supported_archs, "nvrtcGetNumSupportedArchs", GetNumSupportedArchsFn, nvrtcGetNumSupportedArchs, \
      kOptional)                                                                                         \
    X(get_supported_archs, "nvrtcGetSupportedArchs", GetSupportedArchsFn, nvrtcGetSupportedArchs, kOptional)

struct EntryPoints {
#define KESTRUNE_NVRTC_ENTRY_MEMBER(member, name, type, api, need) type member = nullptr;
    KESTRUNE_NVRTC_ENTRY_POINTS(KESTRUNE_NVRTC_ENTRY_MEMBER)
#undef KESTRUNE_NVRTC_ENTRY_MEMBER
};

}  // namespace kestrune::gpu::nvrtc
