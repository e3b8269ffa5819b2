/*
 * Finds the prefix cache folder from the home environment variables, and opens the cache into the
 * engine's store slot when an engine is built.
 */
#include "kestrune_core/src/engine.h"

#include <cstdlib>

#include "common/utf8.h"
#include "kestrune_core/src/model/prefix_cache_store.h"

namespace kestrune::core {

const char* process_env(const char* name) { return std::getenv(name); }

std::filesystem::path base_directory(const EnvLookup& env) {
    // A value that is not valid UTF-8 is skipped, so the next name is tried.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = env(name);
        if (value != nullptr && is_valid_utf8(value)) return std::filesystem::path(value);
    }
    return std::filesystem::path(".");
}

std::filesystem::path prefix_cache_directory(const std::filesystem::path& base) {
    return base / ".kestrune" / "prefix_cache";
}

Engine::Engine() : cache_directory(prefix_cache_directory(base_directory())) {
    prefix_store->store = open_prefix_cache_store(cache_directory);
}

}  // namespace kestrune::core
