// Driver, device, context and error entry points of the fake driver.
#include <algorithm>
#include <cstring>

#include "tests/cpp/core/fake_gpu/fake_cuda/export.h"
#include "tests/cpp/core/fake_gpu/fake_cuda/state.h"

using namespace fake_cuda;

namespace {

// One row per result code, with its symbolic name and the fake's text; cuGetErrorName and
// cuGetErrorString both look codes up here.
struct ErrorName {
    CuResult code;
    const char* name;
    const char* text;
};

// The codes the fake knows by name; its texts are its own.
constexpr ErrorName kErrorNames[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {34, "CUDA_ERROR_STUB_LIBRARY", "CUDA driver is a stub library"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION", "the provided PTX was compiled with an unsupported toolchain."},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Linear scan of kErrorNames; a code not listed yields nullptr, which both error entry points turn
// into kInvalidValue.
const ErrorName* error_name(CuResult code) {
    for (const auto& e : kErrorNames)
        if (e.code == code) return &e;
    return nullptr;
}


}  // namespace

// Unlike the others it does not go through enter: it locks the state itself and calls configure
// before checking for an injected result, so a configuration set just before this call is what it
// runs under.
FAKE_CUDA_EXPORT int cuInit(unsigned int flags) {
    State& s = state();
    std::lock_guard guard(s.lock);
    configure(s);
    if (auto f = injected(s, "cuInit")) return *f;
    // Only flags 0 succeed; an injected or refused call leaves initialised as it was, so a fake
    // already initialised stays so.
    if (flags != 0) return kInvalidValue;
    s.initialised = true;
    return kSuccess;
}

// No initialised check: the version can be read before cuInit.
FAKE_CUDA_EXPORT int cuDriverGetVersion(int* version) {
    return enter("cuDriverGetVersion", [&](State& s) {
        if (version == nullptr) return kInvalidValue;
        *version = s.driver_version;
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuDeviceGetCount(int* count) {
    return enter("cuDeviceGetCount", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        if (count == nullptr) return kInvalidValue;
        *count = s.device_count;
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuDeviceGet(int* device, int ordinal) {
    return enter("cuDeviceGet", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        const Device* d = device_at(s, ordinal);
        // A missing ordinal and a device flagged kFailGet both report kInvalidDevice; the flag
        // lets a configured device be listed yet unreachable.
        if (d == nullptr || (d->failures & kFailGet)) return kInvalidDevice;
        if (device == nullptr) return kInvalidValue;
        *device = ordinal;
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuDeviceGetName(char* name, int length, int device) {
    return enter("cuDeviceGetName", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        const Device* d = device_at(s, device);
        if (d == nullptr) return kInvalidDevice;
        // The failure flag gives kInvalidValue only after the device itself was found, so
        // kInvalidDevice takes precedence.
        if (name == nullptr || length <= 0 || (d->failures & kFailName)) return kInvalidValue;
        const std::size_t room = static_cast<std::size_t>(length);
        // At most length bytes are copied, and a NUL follows only if room remains. For name
        // "Fake", length 5 gives "Fake\0", while length 4 gives the four letters with no NUL.
        const std::size_t copied = std::min(room, d->name.size());
        std::memcpy(name, d->name.data(), copied);
        if (copied < room) name[copied] = '\0';
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuDeviceGetAttribute(int* value, int attribute, int device) {
    return enter("cuDeviceGetAttribute", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        const Device* d = device_at(s, device);
        if (d == nullptr) return kInvalidDevice;
        if (value == nullptr || (d->failures & kFailAttribute)) return kInvalidValue;
        // Only three attributes are known; 75 and 76 are the compute capability's major and minor,
        // and any other number is kInvalidValue.
        switch (attribute) {
            case 6: *value = static_cast<int>(d->max_grid_y); return kSuccess;  // MAX_GRID_DIM_Y
            case 75: *value = d->major; return kSuccess;
            case 76: *value = d->minor; return kSuccess;
            default: return kInvalidValue;
        }
    });
}

FAKE_CUDA_EXPORT int cuDevicePrimaryCtxRetain(CUcontext* context, int device) {
    return enter("cuDevicePrimaryCtxRetain", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        Device* d = device_at(s, device);
        if (d == nullptr) return kInvalidDevice;
        if (context == nullptr) return kInvalidValue;
        // The injected failure is checked after the argument checks and before the count changes,
        // so a refused retain leaves retains untouched.
        if (d->failures & kFailRetain) return kOutOfMemory;
        ++d->context.retains;
        *context = &d->context;
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuDevicePrimaryCtxRelease_v2(int device) {
    return enter("cuDevicePrimaryCtxRelease_v2", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        Device* d = device_at(s, device);
        if (d == nullptr) return kInvalidDevice;
        // A release with nothing retained is refused, so retains never drops below zero.
        if (d->context.retains <= 0) return kInvalidContext;
        --d->context.retains;
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuCtxSetCurrent(CUcontext context) {
    return enter("cuCtxSetCurrent", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        // A null context clears the current one and always succeeds once initialised.
        if (context == nullptr) {
            current_context() = nullptr;
            return kSuccess;
        }
        // Any other handle must be the address of some device's context; anything else is
        // kInvalidContext and leaves the current context unchanged.
        for (const auto& d : s.devices) {
            if (&d->context == context) {
                current_context() = &d->context;
                return kSuccess;
            }
        }
        return kInvalidContext;
    });
}

FAKE_CUDA_EXPORT int cuCtxGetCurrent(CUcontext* context) {
    return enter("cuCtxGetCurrent", [&](State& s) {
        if (!s.initialised) return kNotInitialized;
        if (context == nullptr) return kInvalidValue;
        *context = current_context();
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuGetErrorName(int error, const char** name) {
    return enter("cuGetErrorName", [&](State&) {
        if (name == nullptr) return kInvalidValue;
        const ErrorName* known = error_name(error);
        *name = known ? known->name : nullptr;
        return known ? kSuccess : kInvalidValue;
    });
}

FAKE_CUDA_EXPORT int cuGetErrorString(int error, const char** text) {
    return enter("cuGetErrorString", [&](State& s) {
        if (text == nullptr) return kInvalidValue;
        // Texts from the configuration, kept in error_texts, come before the table's. They can
        // also give a text to a code the table lacks.
        if (const auto own = s.error_texts.find(error); own != s.error_texts.end()) {
            *text = own->second.c_str();
            return kSuccess;
        }
        const ErrorName* known = error_name(error);
        *text = known ? known->text : nullptr;
        return known ? kSuccess : kInvalidValue;
    });
}

// The run-time compiler asks the process's driver for its private export tables while it
// compiles. The fake has none to give; saying so lets the compiler go on without them.
FAKE_CUDA_EXPORT int cuGetExportTable(const void** table, const void* /*table_id*/) {
    // The table identifier is ignored: every request gets a null table and kNotSupported.
    if (table != nullptr) *table = nullptr;
    return kNotSupported;
}
