// Module and launch entry points of the fake driver. Loading kernels and running them on the
// host is not supported yet: every load fails with CUDA_ERROR_NOT_SUPPORTED, so no module or
// function handle exists for the other calls to accept. A synchronisation is where queued
// launches will run; with none queued it only checks the context.
#include "export.h"
#include "state.h"

using namespace fake_cuda;

FAKE_CUDA_EXPORT int cuModuleLoadData(CUmodule* module, const void* image) {
    return enter_with_context("cuModuleLoadData", [&](State&, Context&) {
        return module == nullptr || image == nullptr ? kInvalidValue : kNotSupported;
    });
}

FAKE_CUDA_EXPORT int cuModuleGetFunction(CUfunction* function, CUmodule, const char* name) {
    return enter_with_context("cuModuleGetFunction", [&](State&, Context&) {
        return function == nullptr || name == nullptr ? kInvalidValue : kInvalidHandle;
    });
}

FAKE_CUDA_EXPORT int cuModuleUnload(CUmodule) {
    return enter_with_context("cuModuleUnload", [](State&, Context&) { return kInvalidHandle; });
}

FAKE_CUDA_EXPORT int cuLaunchKernel(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                                    unsigned int, unsigned int, CUstream, void**, void**) {
    return enter_with_context("cuLaunchKernel", [](State&, Context&) { return kInvalidHandle; });
}

FAKE_CUDA_EXPORT int cuCtxSynchronize() {
    return enter_with_context("cuCtxSynchronize", [](State&, Context&) { return kSuccess; });
}
