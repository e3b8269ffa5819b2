// NVRTC, the CUDA C compiler library, opened at run time with its entry points resolved by name.
// Compiles one source to PTX for a given architecture; failures are values carrying NVRTC's own
// text and, for a compilation error, its log.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "kestrune_core/src/gpu/nvrtc_api.h"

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

    // PTX for `source` (the program named `name`) compiled with `options`.
    Result<std::string, std::string> compile_to_ptx(std::string_view source, const std::string& name,
                                                    std::span<const std::string> options) const;

    // "{major}.{minor}" of the library, or the error.
    Result<std::string, std::string> version() const;

    const EntryPoints& api() const { return entry_; }

    Nvrtc(const Nvrtc&) = delete;
    Nvrtc& operator=(const Nvrtc&) = delete;
    ~Nvrtc();

private:
    Nvrtc(void* handle, EntryPoints entry) : handle_(handle), entry_(entry) {}
    std::string describe(NvrtcResult code) const;

    void* handle_;
    EntryPoints entry_;
};

}  // namespace kestrune::gpu::nvrtc
