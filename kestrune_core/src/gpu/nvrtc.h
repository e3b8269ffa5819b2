// NVRTC, the CUDA C compiler library, opened at run time with its entry points resolved by name.
// Compiles one source to PTX or to a CUBIN image for a given architecture; failures are values
// carrying NVRTC's own text and, for a compilation error, its log.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gpu/nvrtc_api.h"
#include "kestrune_core/src/gpu/shared_library.h"

namespace kestrune::gpu::nvrtc {

// The sonames the toolkit's NVRTC has shipped under, newest first; the unversioned development
// link comes last.
std::span<const char* const> library_names();

class Nvrtc {
public:
    // Opens `library` and resolves every entry point.
    static Result<std::shared_ptr<const Nvrtc>, std::string> open(const char* library);
    // The process's NVRTC: the first of library_names() that opens, looked up by the loader and
    // then in the toolkit's default folder. Kept for the process once found.
    static Result<std::shared_ptr<const Nvrtc>, std::string> process();

    // What a compilation hands back: PTX text (for a virtual architecture, compute_XY, which the
    // driver compiles further when it loads it) or a CUBIN image, the machine code of a real one
    // (sm_XY), which the driver loads as it is.
    enum class Output { Ptx, Cubin };

    // `source` (the program named `name`) compiled with `options` into `output`.
    Result<std::string, std::string> compile(std::string_view source, const std::string& name,
                                             std::span<const std::string> options, Output output) const;

    // The architectures this NVRTC compiles for (89 stands for sm_89 and compute_89), or nothing
    // when the library cannot say (older than 11.2, or the query failed).
    std::optional<std::vector<int>> supported_architectures() const;

    // Whether the library hands out CUBIN images (11.1 on).
    bool has_cubin_output() const { return entry_.get_cubin_size != nullptr && entry_.get_cubin != nullptr; }

    // "{major}.{minor}" of the library, or the error.
    Result<std::string, std::string> version() const;

    const EntryPoints& api() const { return entry_; }

    Nvrtc(const Nvrtc&) = delete;
    Nvrtc& operator=(const Nvrtc&) = delete;

private:
    Nvrtc(SharedLibrary library, EntryPoints entry) : library_(std::move(library)), entry_(entry) {}
    std::string describe(NvrtcResult code) const;

    SharedLibrary library_;
    EntryPoints entry_;
};

}  // namespace kestrune::gpu::nvrtc
