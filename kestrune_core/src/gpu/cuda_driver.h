// The CUDA driver library opened at run time, with every entry point resolved by its versioned
// name. The layer never prints: failures travel as values, and a failed driver call is described
// once, when it happens, as "{name}: {string}".
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "kestrune_core/src/gpu/cuda_api.h"
#include "kestrune_core/src/gpu/shared_library.h"

namespace kestrune::gpu::cuda {

inline constexpr const char* kDriverLibraryName = "libcuda.so.1";
inline constexpr const char* kNoErrorString = "no error string from the driver";

// A failed driver call: its code and the driver's own description of it.
struct DriverError {
    CuResult code;
    std::string text;  // "{name}: {string}"
};

class CudaDriver {
public:
    // Opens the library (a bare soname goes through the loader's search) and resolves every entry
    // point. The error says which library could not be opened or which entry point it lacks.
    static Result<std::shared_ptr<const CudaDriver>, std::string> open(const char* library);

    // The process's driver library: opened by the first call that succeeds and kept for the rest of
    // the process; a failed open is tried again by the next call.
    static Result<std::shared_ptr<const CudaDriver>, std::string> process();

    const EntryPoints& api() const { return entry_; }

    // "{name}: {string}": the driver's name for the code or "CUresult {code}", and its error
    // string or kNoErrorString.
    std::string describe(CuResult code) const;
    DriverError error(CuResult code) const { return {code, describe(code)}; }
    // Success, or the described error.
    Status<DriverError> check(CuResult code) const {
        if (code == kSuccess) return {};
        return err(error(code));
    }

    CudaDriver(const CudaDriver&) = delete;
    CudaDriver& operator=(const CudaDriver&) = delete;

private:
    CudaDriver(SharedLibrary library, EntryPoints entry) : library_(std::move(library)), entry_(entry) {}

    SharedLibrary library_;
    EntryPoints entry_;
};

}  // namespace kestrune::gpu::cuda
