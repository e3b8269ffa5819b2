// The engine record behind the Python class KestruneEngine: no Python types here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrune_core/src/model_slot.h"
#include "kestrune_core/src/prefix_cache/prompt_store.h"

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
    // Both handles are made here and never replaced; a generation call keeps its own reference.
    // The prefix cache is opened into its slot at construction, or never when its folder cannot
    // be made.
    std::shared_ptr<ModelSlot> model = std::make_shared<ModelSlot>();
    std::shared_ptr<PrefixStoreSlot> prefix_store = std::make_shared<PrefixStoreSlot>();
};

}  // namespace kestrune::core
