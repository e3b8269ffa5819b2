#include "kestrune_core/src/gpu/cuda_driver.h"

#include <dlfcn.h>

#include "common/never_destroyed.h"
#include "kestrune_core/src/gpu/shared_library.h"

namespace kestrune::gpu::cuda {

Result<std::shared_ptr<const CudaDriver>, std::string> CudaDriver::open(const char* library) {
    auto opened = open_library(library);
    if (!opened) return err(std::move(opened).error());
    void* handle = *opened;
    EntryPoints entry;
    const char* missing = nullptr;
#define KESTRUNE_CUDA_RESOLVE(member, name, type, api) \
    entry.member = lookup_entry<type>(handle, name);          \
    if (entry.member == nullptr && missing == nullptr) missing = name;
    KESTRUNE_CUDA_DRIVER_ENTRY_POINTS(KESTRUNE_CUDA_RESOLVE)
#undef KESTRUNE_CUDA_RESOLVE
    if (missing != nullptr) {
        dlclose(handle);
        return err(std::string(library) + " lacks the entry point " + missing);
    }
    return std::shared_ptr<const CudaDriver>(new CudaDriver(handle, entry));
}

Result<std::shared_ptr<const CudaDriver>, std::string> CudaDriver::process() {
    static NeverDestroyed<ProcessOnce<Result<std::shared_ptr<const CudaDriver>, std::string>>> driver(OnFailure::Retry);
    return driver->get([] { return open(kDriverLibraryName); });
}

CudaDriver::~CudaDriver() { dlclose(handle_); }

std::string CudaDriver::describe(CuResult code) const {
    const char* name = nullptr;
    const char* text = nullptr;
    // A broken driver (the toolkit's stub) fails these queries too, so neither answer is trusted
    // without its success code.
    const bool named = entry_.get_error_name(code, &name) == kSuccess && name != nullptr;
    const bool explained = entry_.get_error_string(code, &text) == kSuccess && text != nullptr;
    return (named ? std::string(name) : "CUresult " + std::to_string(code)) + ": " +
           (explained ? std::string(text) : std::string(kNoErrorString));
}

}  // namespace kestrune::gpu::cuda
