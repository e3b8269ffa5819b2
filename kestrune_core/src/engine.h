// The engine record behind the Python class KestruneEngine: no Python types here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrune_core/src/prefix_cache.h"

namespace kestrune::core {

// Reads one environment variable; returns nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;
const char* process_env(const char* name);

// HOME when set and valid UTF-8 (an empty value counts as set), else USERPROFILE likewise,
// else "." (the current directory).
std::filesystem::path base_directory(const EnvLookup& env = process_env);
// <base>/.kestrune/prefix_cache; a relative base stays relative.
std::filesystem::path prefix_cache_directory(const std::filesystem::path& base);

struct Engine {
    Engine();

    std::filesystem::path cache_directory;   // where the prefix cache lives
    std::optional<std::string> model_path;   // set by a successful load, cleared by unload
    // Opened once here; empty for the engine's whole life when the folder cannot be made.
    // Generation calls take their own reference before releasing the interpreter lock.
    std::shared_ptr<PrefixCacheSlot> prefix_cache;
};

}  // namespace kestrune::core
