// Points the Vulkan loader of this test process at Mesa's lavapipe, the CPU driver that the
// set-up script installs, and allows CPU-type adapters (KESTRUNE_VULKAN_ALLOW_CPU=1), so the
// kernels run for real without a GPU. Call before the first Vulkan client is made; returns false
// (the test then skips, visibly) where lavapipe is missing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrune::testing {

inline bool use_lavapipe() {
    for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.aarch64.json"}) {
        if (std::filesystem::exists(icd)) {
            setenv("VK_DRIVER_FILES", icd, 1);
            setenv("VK_ICD_FILENAMES", icd, 1);
            setenv("KESTRUNE_VULKAN_ALLOW_CPU", "1", 1);
            return true;
        }
    }
    return false;
}

// Hides every Vulkan driver from this process (before its first Vulkan client), so the backend
// probe finds no WebGPU device.
inline void hide_vulkan_drivers() {
    setenv("VK_DRIVER_FILES", "/nonexistent", 1);
    setenv("VK_ICD_FILENAMES", "/nonexistent", 1);
}

}  // namespace kestrune::testing

// Under AddressSanitizer: lavapipe's threads grow glibc's thread-local tables with realloc, which
// the leak checker reports through the driver's frame-pointer-less frames (a full unwind, which
// would let it see the C library's frames, deadlocks with the driver's threads). Leak checking is
// off in the executables that run lavapipe; address and undefined-behaviour checks stay on.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

#define KESTRUNE_REQUIRE_LAVAPIPE()                                                          \
    do {                                                                                     \
        if (!::kestrune::testing::use_lavapipe()) GTEST_SKIP() << "lavapipe is not installed"; \
    } while (0)
