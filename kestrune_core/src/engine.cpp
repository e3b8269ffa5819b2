#include "kestrune_core/src/engine.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrune_core/src/prefix_cache_store.h"

namespace kestrune::core {

namespace {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

const char* process_env(const char* name) { return std::getenv(name); }

std::filesystem::path base_directory(const EnvLookup& env) {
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
