// Points the Vulkan loader of this test process at Mesa's lavapipe, the CPU driver that the
// set-up script installs, and allows CPU-type adapters (KESTRUNE_VULKAN_ALLOW_CPU=1), so the
// kernels run for real without a GPU. Call before the first Vulkan client is made; returns false
// (the test then skips, visibly) where lavapipe is missing or the environment already hands the
// loader a driver list without it (VK_DRIVER_FILES=/nonexistent hides it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::test {

// The installed lavapipe driver file, or nullptr.
inline const char* lavapipe_icd() {
    for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.aarch64.json"}) {
        if (std::filesystem::exists(icd)) return icd;
    }
    return nullptr;
}

// Whether the loader's driver list in this environment leaves `icd` visible: no list (the loader
// searches the system folders), or a colon-separated list that names it.
inline bool driver_list_shows(const char* icd) {
    const char* list = std::getenv("VK_DRIVER_FILES");  // the loader prefers it to VK_ICD_FILENAMES
    if (!list) list = std::getenv("VK_ICD_FILENAMES");
    if (!list) return true;
    for (std::string_view rest = list; !rest.empty();) {
        const auto colon = rest.find(':');
        std::error_code ignored;
        if (std::filesystem::equivalent(std::string(rest.substr(0, colon)), icd, ignored)) return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

inline bool use_lavapipe() {
    const char* icd = lavapipe_icd();
    if (!icd || !driver_list_shows(icd)) return false;
    setenv("VK_DRIVER_FILES", icd, 1);
    setenv("VK_ICD_FILENAMES", icd, 1);
    setenv("KESTRUNE_VULKAN_ALLOW_CPU", "1", 1);
    return true;
}

// Hides every Vulkan driver from this process (before its first Vulkan client), so the backend
// probe finds no WebGPU device.
inline void hide_vulkan_drivers() {
    setenv("VK_DRIVER_FILES", "/nonexistent", 1);
    setenv("VK_ICD_FILENAMES", "/nonexistent", 1);
}

}  // namespace kestrune::test

// Under AddressSanitizer: lavapipe's threads grow glibc's thread-local tables with realloc, which
// the leak checker reports through the driver's frame-pointer-less frames (a full unwind, which
// would let it see the C library's frames, deadlocks with the driver's threads). Leak checking is
// off in the executables that run lavapipe; address and undefined-behaviour checks stay on.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

#define KESTRUNE_REQUIRE_LAVAPIPE()                                                                               \
    do {                                                                                                          \
        if (!::kestrune::test::use_lavapipe()) GTEST_SKIP() << "lavapipe is not visible to the Vulkan loader"; \
    } while (0)
