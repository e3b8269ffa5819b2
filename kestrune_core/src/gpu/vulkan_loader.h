// The Vulkan loader opened at run time ("libvulkan.so.1"), the instance, the choice of the
// default adapter and the entry points of one logical device. Nothing here prints: failures are
// values saying what failed, with the VkResult's name where there is one; the kernel runtime's
// client names the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gpu/shared_library.h"
#include "kestrune_core/src/gpu/vulkan_api.h"

namespace kestrune::gpu {

// Every device-level entry point the compute layer calls, resolved through vkGetDeviceProcAddr:
// X(member, exported name, type in vk::).
#define KESTRUNE_VULKAN_DEVICE_ENTRY_POINTS(X)                                                        \
    X(destroy_device, "vkDestroyDevice", DestroyDeviceFn)                                             \
    X(get_device_queue, "vkGetDeviceQueue", GetDeviceQueueFn)                                         \
    X(create_buffer, "vkCreateBuffer", CreateBufferFn)                                                \
    X(destroy_buffer, "vkDestroyBuffer", DestroyBufferFn)                                             \
    X(get_buffer_memory_requirements, "vkGetBufferMemoryRequirements", GetBufferMemoryRequirementsFn) \
    X(allocate_memory, "vkAllocateMemory", AllocateMemoryFn)                                          \
    X(free_memory, "vkFreeMemory", FreeMemoryFn)                                                      \
    X(bind_buffer_memory, "vkBindBufferMemory", BindBufferMemoryFn)                                   \
    X(map_memory, "vkMapMemory", MapMemoryFn)                                                         \
    X(unmap_memory, "vkUnmapMemory", UnmapMemoryFn)                                                   \
    X(create_shader_module, "vkCreateShaderModule", CreateShaderModuleFn)                             \
    X(destroy_shader_module, "vkDestroyShaderModule", DestroyShaderModuleFn)                          \
    X(create_descriptor_set_layout, "vkCreateDescriptorSetLayout", CreateDescriptorSetLayoutFn)       \
    X(destroy_descriptor_set_layout, "vkDestroyDescriptorSetLayout", DestroyDescriptorSetLayoutFn)    \
    X(create_pipeline_layout, "vkCreatePipelineLayout", CreatePipelineLayoutFn)                       \
    X(destroy_pipeline_layout, "vkDestroyPipelineLayout", DestroyPipelineLayoutFn)                    \
    X(create_compute_pipelines, "vkCreateComputePipelines", CreateComputePipelinesFn)                 \
    X(destroy_pipeline, "vkDestroyPipeline", DestroyPipelineFn)                                       \
    X(create_descriptor_pool, "vkCreateDescriptorPool", CreateDescriptorPoolFn)                       \
    X(destroy_descriptor_pool, "vkDestroyDescriptorPool", DestroyDescriptorPoolFn)                    \
    X(reset_descriptor_pool, "vkResetDescriptorPool", ResetDescriptorPoolFn)                          \
    X(allocate_descriptor_sets, "vkAllocateDescriptorSets", AllocateDescriptorSetsFn)                 \
    X(update_descriptor_sets, "vkUpdateDescriptorSets", UpdateDescriptorSetsFn)                       \
    X(create_command_pool, "vkCreateCommandPool", CreateCommandPoolFn)                                \
    X(destroy_command_pool, "vkDestroyCommandPool", DestroyCommandPoolFn)                             \
    X(allocate_command_buffers, "vkAllocateCommandBuffers", AllocateCommandBuffersFn)                 \
    X(reset_command_buffer, "vkResetCommandBuffer", ResetCommandBufferFn)                             \
    X(begin_command_buffer, "vkBeginCommandBuffer", BeginCommandBufferFn)                             \
    X(end_command_buffer, "vkEndCommandBuffer", EndCommandBufferFn)                                   \
    X(cmd_bind_pipeline, "vkCmdBindPipeline", CmdBindPipelineFn)                                      \
    X(cmd_bind_descriptor_sets, "vkCmdBindDescriptorSets", CmdBindDescriptorSetsFn)                   \
    X(cmd_push_constants, "vkCmdPushConstants", CmdPushConstantsFn)                                   \
    X(cmd_dispatch, "vkCmdDispatch", CmdDispatchFn)                                                   \
    X(cmd_pipeline_barrier, "vkCmdPipelineBarrier", CmdPipelineBarrierFn)                             \
    X(queue_submit, "vkQueueSubmit", QueueSubmitFn)                                                   \
    X(create_fence, "vkCreateFence", CreateFenceFn)                                                   \
    X(destroy_fence, "vkDestroyFence", DestroyFenceFn)                                                \
    X(wait_for_fences, "vkWaitForFences", WaitForFencesFn)                                            \
    X(reset_fences, "vkResetFences", ResetFencesFn)                                                   \
    X(device_wait_idle, "vkDeviceWaitIdle", DeviceWaitIdleFn)

struct VulkanDeviceFunctions {
#define KESTRUNE_VULKAN_MEMBER(member, name, type) vk::type member = nullptr;
    KESTRUNE_VULKAN_DEVICE_ENTRY_POINTS(KESTRUNE_VULKAN_MEMBER)
#undef KESTRUNE_VULKAN_MEMBER
};

// The adapter's figures the compute layer works within.
struct AdapterLimits {
    std::uint64_t max_storage_buffer_range = 0;
    std::uint64_t max_memory_allocation_size = 0;
    std::uint32_t max_push_constants_size = 0;
    std::uint32_t max_workgroup_count[3] = {0, 0, 0};
    std::uint32_t max_workgroup_size[3] = {0, 0, 0};
    std::uint32_t max_workgroup_invocations = 0;

    // The largest storage binding a buffer may have: the smaller of the two limits.
    std::uint64_t max_binding_bytes() const;
};

// The variable that lets the default adapter be a CPU-type device (Mesa's lavapipe and llvmpipe,
// SwiftShader), which is passed over otherwise: on such a device the element kernels only add
// round trips, since the matrix products run on the host either way.
inline constexpr const char* kAllowCpuAdapterVariable = "KESTRUNE_VULKAN_ALLOW_CPU";
// Whether the variable's value (nullptr when unset) allows CPU-type adapters: only "1" does.
bool cpu_adapters_allowed(const char* value);

// The default adapter's rank: discrete, integrated, virtual, other, then CPU (lower is better).
int adapter_rank(vk::PhysicalDeviceType type);
// Index of the adapter to use among candidates (in enumeration order); the first of the best
// rank wins. Empty input gives -1.
int choose_adapter(std::span<const vk::PhysicalDeviceType> types);

// A logical device with one compute queue, and everything that keeps it alive (the loader, the
// instance). Shared by the buffers and pipelines made on it, so it outlives them.
class VulkanContext {
public:
    // CPU-type adapters are candidates only when kAllowCpuAdapterVariable allows them.
    static Result<std::shared_ptr<const VulkanContext>, std::string> open_default_adapter();
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    const VulkanDeviceFunctions& fn() const { return fn_; }
    vk::Device device() const { return device_; }
    vk::Queue queue() const { return queue_; }
    std::uint32_t queue_family() const { return queue_family_; }
    const AdapterLimits& limits() const { return limits_; }
    const std::string& adapter_name() const { return adapter_name_; }
    vk::PhysicalDeviceType adapter_type() const { return adapter_type_; }
    // A memory type that is host-visible and coherent among `allowed_types`, or -1.
    int host_memory_type(std::uint32_t allowed_types) const;

private:
    struct InstanceFunctions;

    VulkanContext() = default;
    // The set-up's steps, in order; each fills its part of the context.
    Status<std::string> open_loader();
    Status<std::string> create_instance();
    Result<InstanceFunctions, std::string> instance_functions();
    // The best-ranked candidate (choose_adapter); its compute queue family is kept.
    Result<vk::PhysicalDevice, std::string> choose_default_adapter(const InstanceFunctions& fn);
    // Limits, name, type and memory types of the chosen adapter.
    void read_adapter(const InstanceFunctions& fn, vk::PhysicalDevice adapter);
    // The logical device with one compute queue and its entry points.
    Status<std::string> create_device(const InstanceFunctions& fn, vk::PhysicalDevice adapter);

    std::optional<SharedLibrary> library_;  // the loader, closed after everything made through it
    vk::GetInstanceProcAddrFn get_instance_proc_ = nullptr;
    vk::Instance instance_ = nullptr;
    vk::DestroyInstanceFn destroy_instance_ = nullptr;
    vk::Device device_ = nullptr;
    vk::Queue queue_ = nullptr;
    std::uint32_t queue_family_ = 0;
    VulkanDeviceFunctions fn_;
    AdapterLimits limits_;
    std::string adapter_name_;
    vk::PhysicalDeviceType adapter_type_ = vk::PhysicalDeviceType::Other;
    vk::PhysicalDeviceMemoryProperties memory_{};
};

// "{what}: {result name}".
std::string vulkan_error(const char* what, vk::Result result);

}  // namespace kestrune::gpu
