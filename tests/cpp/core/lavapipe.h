// Points the Vulkan loader of this test process at Mesa's lavapipe, the CPU driver that the
// set-up script installs, so the kernels run for real without a GPU. Call before the first
// Vulkan client is made; returns false (the test then skips, visibly) where lavapipe is missing.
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
            return true;
        }
    }
    return false;
}

}  // namespace kestrune::testing

#define KESTRUNE_REQUIRE_LAVAPIPE()                                                          \
    do {                                                                                     \
        if (!::kestrune::testing::use_lavapipe()) GTEST_SKIP() << "lavapipe is not installed"; \
    } while (0)
