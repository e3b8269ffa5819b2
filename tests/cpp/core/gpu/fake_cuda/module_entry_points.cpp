// Module and launch entry points of the fake driver. Loading kernels and running them on the
// host is not supported yet: every load fails with CUDA_ERROR_NOT_SUPPORTED, so no module or
// function handle exists for the other calls to accept. A synchronisation is where queued
// launches will run; with none queued it only checks the context.
#include "export.h"
#include "state.h"

using namespace fake_cuda;

namespace {

// The checks every call of this group makes first: its injected failure, an initialised driver
// and an active current context on the calling thread.
CuResult enter(State& s, const char* entry) {
    if (auto f = injected(s, entry)) return *f;
    Context* context = nullptr;
    return require_context(s, &context);
}

}  // namespace

FAKE_CUDA_EXPORT int cuModuleLoadData(CUmodule* module, const void* image) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (CuResult r = enter(s, "cuModuleLoadData"); r != kSuccess) return r;
    if (module == nullptr || image == nullptr) return kInvalidValue;
    return kNotSupported;
}

FAKE_CUDA_EXPORT int cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (CuResult r = enter(s, "cuModuleGetFunction"); r != kSuccess) return r;
    if (function == nullptr || name == nullptr) return kInvalidValue;
    (void)module;
    return kInvalidHandle;
}

FAKE_CUDA_EXPORT int cuModuleUnload(CUmodule module) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (CuResult r = enter(s, "cuModuleUnload"); r != kSuccess) return r;
    (void)module;
    return kInvalidHandle;
}

FAKE_CUDA_EXPORT int cuLaunchKernel(CUfunction function, unsigned int, unsigned int, unsigned int, unsigned int,
                                    unsigned int, unsigned int, unsigned int, CUstream stream, void**, void**) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (CuResult r = enter(s, "cuLaunchKernel"); r != kSuccess) return r;
    if (stream != nullptr) return kInvalidHandle;
    (void)function;
    return kInvalidHandle;
}

FAKE_CUDA_EXPORT int cuCtxSynchronize() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return enter(s, "cuCtxSynchronize");
}
