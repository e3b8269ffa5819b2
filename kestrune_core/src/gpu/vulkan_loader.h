// The Vulkan loader opened at run time ("libvulkan.so.1"), the instance, the choice of the
// default adapter and the entry points of one logical device. Nothing here prints: failures are
// values saying what failed, with the VkResult's name where there is one; the kernel runtime's
// client names the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gpu/vulkan_api.h"

namespace kestrune::gpu {

// Device-level entry points, resolved through vkGetDeviceProcAddr.
struct VulkanDeviceFunctions {
    vk::DestroyDeviceFn destroy_device = nullptr;
    vk::GetDeviceQueueFn get_device_queue = nullptr;
    vk::CreateBufferFn create_buffer = nullptr;
    vk::DestroyBufferFn destroy_buffer = nullptr;
    vk::GetBufferMemoryRequirementsFn get_buffer_memory_requirements = nullptr;
    vk::AllocateMemoryFn allocate_memory = nullptr;
    vk::FreeMemoryFn free_memory = nullptr;
    vk::BindBufferMemoryFn bind_buffer_memory = nullptr;
    vk::MapMemoryFn map_memory = nullptr;
    vk::UnmapMemoryFn unmap_memory = nullptr;
    vk::CreateShaderModuleFn create_shader_module = nullptr;
    vk::DestroyShaderModuleFn destroy_shader_module = nullptr;
    vk::CreateDescriptorSetLayoutFn create_descriptor_set_layout = nullptr;
    vk::DestroyDescriptorSetLayoutFn destroy_descriptor_set_layout = nullptr;
    vk::CreatePipelineLayoutFn create_pipeline_layout = nullptr;
    vk::DestroyPipelineLayoutFn destroy_pipeline_layout = nullptr;
    vk::CreateComputePipelinesFn create_compute_pipelines = nullptr;
    vk::DestroyPipelineFn destroy_pipeline = nullptr;
    vk::CreateDescriptorPoolFn create_descriptor_pool = nullptr;
    vk::DestroyDescriptorPoolFn destroy_descriptor_pool = nullptr;
    vk::ResetDescriptorPoolFn reset_descriptor_pool = nullptr;
    vk::AllocateDescriptorSetsFn allocate_descriptor_sets = nullptr;
    vk::UpdateDescriptorSetsFn update_descriptor_sets = nullptr;
    vk::CreateCommandPoolFn create_command_pool = nullptr;
    vk::DestroyCommandPoolFn destroy_command_pool = nullptr;
    vk::AllocateCommandBuffersFn allocate_command_buffers = nullptr;
    vk::ResetCommandBufferFn reset_command_buffer = nullptr;
    vk::BeginCommandBufferFn begin_command_buffer = nullptr;
    vk::EndCommandBufferFn end_command_buffer = nullptr;
    vk::CmdBindPipelineFn cmd_bind_pipeline = nullptr;
    vk::CmdBindDescriptorSetsFn cmd_bind_descriptor_sets = nullptr;
    vk::CmdPushConstantsFn cmd_push_constants = nullptr;
    vk::CmdDispatchFn cmd_dispatch = nullptr;
    vk::CmdPipelineBarrierFn cmd_pipeline_barrier = nullptr;
    vk::QueueSubmitFn queue_submit = nullptr;
    vk::CreateFenceFn create_fence = nullptr;
    vk::DestroyFenceFn destroy_fence = nullptr;
    vk::WaitForFencesFn wait_for_fences = nullptr;
    vk::ResetFencesFn reset_fences = nullptr;
    vk::DeviceWaitIdleFn device_wait_idle = nullptr;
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
    VulkanContext() = default;

    struct LibraryCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, LibraryCloser> library_;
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
