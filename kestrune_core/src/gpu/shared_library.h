// Opening a device library at run time: its handle, closed when dropped, or why the loader refused
// it, and its entry points looked up by name.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>
#include <utility>

#include "common/result.h"

namespace kestrune::gpu {

class SharedLibrary {
public:
    // dlopen with every symbol bound now and none shared with later libraries; the error is
    // "cannot load {library}: {the loader's reason}".
    static Result<SharedLibrary, std::string> open(const char* library) {
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            return err(std::string("cannot load ") + library + ": " + (why ? why : "unknown reason"));
        }
        return SharedLibrary(handle);
    }

    // The entry point `name` as a function of type Fn, or null when the library lacks it.
    template <class Fn>
    Fn entry(const char* name) const {
        // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
        return reinterpret_cast<Fn>(dlsym(handle_.get(), name));
    }

private:
    struct Closer {
        void operator()(void* handle) const { dlclose(handle); }
    };
    explicit SharedLibrary(void* handle) : handle_(handle) {}

    std::unique_ptr<void, Closer> handle_;
};

// Fills a table of entry points from a library, noting the first required one it lacks.
class EntryResolver {
public:
    explicit EntryResolver(const SharedLibrary& library) : library_(library) {}

    template <class Fn>
    void operator()(Fn& slot, const char* name, bool required = true) {
        slot = library_.entry<Fn>(name);
        if (slot == nullptr && required && missing_ == nullptr) missing_ = name;
    }
    const char* missing() const { return missing_; }

private:
    const SharedLibrary& library_;
    const char* missing_ = nullptr;
};

// A library with its table of entry points.
template <class EntryPoints>
struct LoadedLibrary {
    SharedLibrary library;
    EntryPoints entry;
};

// Opens `library` and fills its EntryPoints through resolve(EntryResolver&, EntryPoints&). Fails
// with the loader's reason or "{library} lacks the entry point {name}" for the first required
// entry point it does not export; the library is closed again then.
template <class EntryPoints, class Resolve>
Result<LoadedLibrary<EntryPoints>, std::string> load_library(const char* library, Resolve resolve) {
    KESTRUNE_TRY_ASSIGN(SharedLibrary opened, SharedLibrary::open(library));
    EntryPoints entry;
    EntryResolver resolver(opened);
    resolve(resolver, entry);
    if (const char* missing = resolver.missing()) return err(std::string(library) + " lacks the entry point " + missing);
    return LoadedLibrary<EntryPoints>{std::move(opened), entry};
}

}  // namespace kestrune::gpu
