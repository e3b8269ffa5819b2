// CPU-type Vulkan adapters (lavapipe here) become the default adapter only when
// KESTRUNE_VULKAN_ALLOW_CPU is "1"; otherwise opening fails before any device is made, naming the
// adapter it passed over.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrune_core/src/gpu/vulkan_loader.h"
#include "kestrune_core/src/kernels/vulkan_client.h"
#include "tests/cpp/core/lavapipe.h"

namespace kestrune::gpu {
namespace {

struct AllowCase {
    const char* value;  // nullptr: unset
    bool allowed;
};

const AllowCase kAllowCases[] = {
    {nullptr, false}, {"", false},   {"0", false},  {"1", true},   {"true", false},
    {"yes", false},   {" 1", false}, {"1 ", false}, {"01", false}, {"2", false},
};

TEST(VulkanCpuAdapter, OnlyTheValueOneAllowsIt) {
    for (const auto& c : kAllowCases) {
        EXPECT_EQ(cpu_adapters_allowed(c.value), c.allowed) << (c.value ? c.value : "(unset)");
    }
}

TEST(VulkanCpuAdapter, LavapipeOpensOnlyWhenAllowed) {
    KESTRUNE_REQUIRE_LAVAPIPE();
    for (const auto& c : kAllowCases) {
        const std::string label = c.value ? std::string("\"") + c.value + "\"" : "(unset)";
        if (c.value) {
            setenv(kAllowCpuAdapterVariable, c.value, 1);
        } else {
            unsetenv(kAllowCpuAdapterVariable);
        }
        const auto ctx = VulkanContext::open_default_adapter();
        if (c.allowed) {
            ASSERT_TRUE(ctx) << label << ": " << ctx.error();
            EXPECT_EQ((*ctx)->adapter_type(), vk::PhysicalDeviceType::Cpu) << label;
            continue;
        }
        ASSERT_FALSE(ctx) << label << ": opened " << (*ctx)->adapter_name();
        EXPECT_TRUE(ctx.error().starts_with("the CPU-type Vulkan adapter llvmpipe")) << label << ": " << ctx.error();
        // The runtime's client names its runtime in front of the device layer's text.
        const auto client = kernels::VulkanKernelClient::create();
        ASSERT_FALSE(client) << label;
        const std::string& message = client.error();
        EXPECT_TRUE(message.starts_with("wgpu: the CPU-type Vulkan adapter llvmpipe")) << label << ": " << message;
        EXPECT_TRUE(message.ends_with(" is passed over unless KESTRUNE_VULKAN_ALLOW_CPU=1"))
            << label << ": " << message;
    }
}

}  // namespace
}  // namespace kestrune::gpu
