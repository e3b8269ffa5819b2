#include "kestrune_core/src/gpu/cuda_driver.h"

#include "common/never_destroyed.h"

namespace kestrune::gpu::cuda {

namespace {

// Every entry point of the table, looked up by its exported name.
void resolve_entry_points(EntryResolver& resolve, EntryPoints& entry) {
#define KESTRUNE_CUDA_RESOLVE(member, name, type, api) resolve(entry.member, name);
    KESTRUNE_CUDA_DRIVER_ENTRY_POINTS(KESTRUNE_CUDA_RESOLVE)
#undef KESTRUNE_CUDA_RESOLVE
}

}  // namespace

Result<std::shared_ptr<const CudaDriver>, std::string> CudaDriver::open(const char* library) {
    KESTRUNE_TRY_ASSIGN(auto loaded, load_library<EntryPoints>(library, resolve_entry_points));
    return std::shared_ptr<const CudaDriver>(new CudaDriver(std::move(loaded.library), loaded.entry));
}

Result<std::shared_ptr<const CudaDriver>, std::string> CudaDriver::process() {
    static NeverDestroyed<ProcessOnce<Result<std::shared_ptr<const CudaDriver>, std::string>>> driver(OnFailure::Retry);
    return driver->get([] { return open(kDriverLibraryName); });
}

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
