// Opening a device library at run time: its handle, or why the loader refused it, and its entry
// points looked up by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include "common/result.h"

namespace kestrune::gpu {

// dlopen with every symbol bound now and none shared with later libraries.
inline Result<void*, std::string> open_library(const char* library) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return err(std::string("cannot load ") + library + ": " + (why ? why : "unknown reason"));
    }
    return handle;
}

template <class Fn>
Fn lookup_entry(void* handle, const char* name) {
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace kestrune::gpu
