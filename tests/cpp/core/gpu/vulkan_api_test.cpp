// Our Vulkan declarations against the system's header, where libvulkan-dev is installed: the
// product never includes the header, so this is where a wrong size, offset or value would show.
#include "kestrune_core/src/gpu/vulkan_api.h"

#include <gtest/gtest.h>

#include <cstddef>

#if __has_include(<vulkan/vulkan.h>)
#include <vulkan/vulkan.h>
// Set only when the system's header is found; without it none of the static checks below exist and
// the test compiles to a skip.
#define KESTRUNE_HAVE_VULKAN_HEADER 1
#endif

namespace kestrune::gpu::vk {
namespace {

#ifdef KESTRUNE_HAVE_VULKAN_HEADER

// Both checks run at compile time, so a mismatch stops the build with the type's name, or
// ours::field, as the message instead of failing a test.
#define SAME_SIZE(ours, theirs) static_assert(sizeof(ours) == sizeof(theirs) && alignof(ours) == alignof(theirs), #ours)
// The field may be spelled differently on each side, as application_info against pApplicationInfo;
// only the byte offsets are compared.
#define SAME_OFFSET(ours, a, theirs, b) static_assert(offsetof(ours, a) == offsetof(theirs, b), #ours "::" #a)

// A matching total size does not prove each field sits in place, since a missing field and extra
// padding can cancel out, so chosen fields also get an offset check.
SAME_SIZE(ApplicationInfo, VkApplicationInfo);
SAME_SIZE(InstanceCreateInfo, VkInstanceCreateInfo);
SAME_OFFSET(InstanceCreateInfo, application_info, VkInstanceCreateInfo, pApplicationInfo);
// PhysicalDeviceLimits is a long run of fields; offsets checked from early to late fields show
// where ours first drifts from the header.
SAME_SIZE(PhysicalDeviceLimits, VkPhysicalDeviceLimits);
SAME_OFFSET(PhysicalDeviceLimits, max_storage_buffer_range, VkPhysicalDeviceLimits, maxStorageBufferRange);
SAME_OFFSET(PhysicalDeviceLimits, max_push_constants_size, VkPhysicalDeviceLimits, maxPushConstantsSize);
SAME_OFFSET(PhysicalDeviceLimits, max_compute_shared_memory_size, VkPhysicalDeviceLimits, maxComputeSharedMemorySize);
// In the header this and max_compute_work_group_size are three-element arrays; the offset check
// covers where each array starts, and its length is covered only through the offsets that follow
// and the overall size.
SAME_OFFSET(PhysicalDeviceLimits, max_compute_work_group_count, VkPhysicalDeviceLimits, maxComputeWorkGroupCount);
SAME_OFFSET(PhysicalDeviceLimits, max_compute_work_group_invocations, VkPhysicalDeviceLimits,
            maxComputeWorkGroupInvocations);
SAME_OFFSET(PhysicalDeviceLimits, max_compute_work_group_size, VkPhysicalDeviceLimits, maxComputeWorkGroupSize);
// In the header this field is a size_t, so its offset and the struct's alignment depend on the
// platform's pointer width.
SAME_OFFSET(PhysicalDeviceLimits, min_memory_map_alignment, VkPhysicalDeviceLimits, minMemoryMapAlignment);
SAME_OFFSET(PhysicalDeviceLimits, non_coherent_atom_size, VkPhysicalDeviceLimits, nonCoherentAtomSize);
SAME_SIZE(PhysicalDeviceProperties, VkPhysicalDeviceProperties);
SAME_OFFSET(PhysicalDeviceProperties, device_type, VkPhysicalDeviceProperties, deviceType);
SAME_OFFSET(PhysicalDeviceProperties, device_name, VkPhysicalDeviceProperties, deviceName);
// limits follows the fixed-length device_name array, so its offset also checks that array's
// length.
SAME_OFFSET(PhysicalDeviceProperties, limits, VkPhysicalDeviceProperties, limits);
SAME_SIZE(PhysicalDeviceProperties2, VkPhysicalDeviceProperties2);
SAME_SIZE(PhysicalDeviceMaintenance3Properties, VkPhysicalDeviceMaintenance3Properties);
SAME_OFFSET(PhysicalDeviceMaintenance3Properties, max_memory_allocation_size, VkPhysicalDeviceMaintenance3Properties,
            maxMemoryAllocationSize);
SAME_SIZE(QueueFamilyProperties, VkQueueFamilyProperties);
SAME_SIZE(PhysicalDeviceMemoryProperties, VkPhysicalDeviceMemoryProperties);
// memory_heap_count follows the header's fixed array of memory types, so its offset checks that
// array's length and element size.
SAME_OFFSET(PhysicalDeviceMemoryProperties, memory_heap_count, VkPhysicalDeviceMemoryProperties, memoryHeapCount);
SAME_SIZE(DeviceQueueCreateInfo, VkDeviceQueueCreateInfo);
SAME_SIZE(DeviceCreateInfo, VkDeviceCreateInfo);
SAME_SIZE(BufferCreateInfo, VkBufferCreateInfo);
// usage comes after the 64-bit size field, so its offset shows whether that field and the padding
// before it agree.
SAME_OFFSET(BufferCreateInfo, usage, VkBufferCreateInfo, usage);
SAME_SIZE(MemoryRequirements, VkMemoryRequirements);
SAME_SIZE(MemoryAllocateInfo, VkMemoryAllocateInfo);
SAME_SIZE(ShaderModuleCreateInfo, VkShaderModuleCreateInfo);
SAME_SIZE(DescriptorSetLayoutBinding, VkDescriptorSetLayoutBinding);
SAME_SIZE(DescriptorSetLayoutCreateInfo, VkDescriptorSetLayoutCreateInfo);
SAME_SIZE(PushConstantRange, VkPushConstantRange);
SAME_SIZE(PipelineLayoutCreateInfo, VkPipelineLayoutCreateInfo);
SAME_SIZE(SpecializationMapEntry, VkSpecializationMapEntry);
SAME_SIZE(SpecializationInfo, VkSpecializationInfo);
SAME_SIZE(PipelineShaderStageCreateInfo, VkPipelineShaderStageCreateInfo);
SAME_SIZE(ComputePipelineCreateInfo, VkComputePipelineCreateInfo);
// layout follows the nested shader stage struct, so its offset also checks that struct's size
// where it is embedded.
SAME_OFFSET(ComputePipelineCreateInfo, layout, VkComputePipelineCreateInfo, layout);
SAME_SIZE(DescriptorPoolSize, VkDescriptorPoolSize);
SAME_SIZE(DescriptorPoolCreateInfo, VkDescriptorPoolCreateInfo);
SAME_SIZE(DescriptorSetAllocateInfo, VkDescriptorSetAllocateInfo);
SAME_SIZE(DescriptorBufferInfo, VkDescriptorBufferInfo);
SAME_SIZE(WriteDescriptorSet, VkWriteDescriptorSet);
// pBufferInfo comes after the descriptor counts and pImageInfo, so its offset checks every field
// before it.
SAME_OFFSET(WriteDescriptorSet, buffer_info, VkWriteDescriptorSet, pBufferInfo);
SAME_SIZE(CommandPoolCreateInfo, VkCommandPoolCreateInfo);
SAME_SIZE(CommandBufferAllocateInfo, VkCommandBufferAllocateInfo);
SAME_SIZE(CommandBufferBeginInfo, VkCommandBufferBeginInfo);
SAME_SIZE(MemoryBarrier, VkMemoryBarrier);
SAME_SIZE(SubmitInfo, VkSubmitInfo);
SAME_SIZE(FenceCreateInfo, VkFenceCreateInfo);

// Values are compared at run time with EXPECT_EQ, so one wrong value fails this test and the rest
// are still reported, unlike the layout checks above.
TEST(VulkanDeclarations, EnumValuesMatchTheHeader) {
    struct Pair {
        StructureType ours;
        VkStructureType theirs;
    };
    // Both sides of each pair are cast to int below, so our enum and the header's need not be
    // related types.
    for (auto [ours, theirs] : {Pair{StructureType::ApplicationInfo, VK_STRUCTURE_TYPE_APPLICATION_INFO},
                                {StructureType::InstanceCreateInfo, VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO},
                                {StructureType::DeviceQueueCreateInfo, VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO},
                                {StructureType::DeviceCreateInfo, VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO},
                                {StructureType::SubmitInfo, VK_STRUCTURE_TYPE_SUBMIT_INFO},
                                {StructureType::MemoryAllocateInfo, VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO},
                                {StructureType::FenceCreateInfo, VK_STRUCTURE_TYPE_FENCE_CREATE_INFO},
                                {StructureType::BufferCreateInfo, VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO},
                                {StructureType::ShaderModuleCreateInfo, VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO},
                                {StructureType::PipelineShaderStageCreateInfo,
                                 VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                {StructureType::ComputePipelineCreateInfo, VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO},
                                {StructureType::PipelineLayoutCreateInfo, VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO},
                                {StructureType::DescriptorSetLayoutCreateInfo,
                                 VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO},
                                {StructureType::DescriptorPoolCreateInfo, VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO},
                                {StructureType::DescriptorSetAllocateInfo, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO},
                                {StructureType::WriteDescriptorSet, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                {StructureType::CommandPoolCreateInfo, VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO},
                                {StructureType::CommandBufferAllocateInfo, VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO},
                                {StructureType::CommandBufferBeginInfo, VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO},
                                {StructureType::MemoryBarrier, VK_STRUCTURE_TYPE_MEMORY_BARRIER},
                                {StructureType::PhysicalDeviceProperties2, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2},
                                {StructureType::PhysicalDeviceMaintenance3Properties,
                                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES}}) {
        // A mismatch reports the two numbers but not which pair it came from.
        EXPECT_EQ(static_cast<int>(ours), static_cast<int>(theirs));
    }
    // Device types are checked one by one against the header's constants.
    EXPECT_EQ(static_cast<int>(PhysicalDeviceType::DiscreteGpu), VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    EXPECT_EQ(static_cast<int>(PhysicalDeviceType::IntegratedGpu), VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    EXPECT_EQ(static_cast<int>(PhysicalDeviceType::VirtualGpu), VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU);
    EXPECT_EQ(static_cast<int>(PhysicalDeviceType::Cpu), VK_PHYSICAL_DEVICE_TYPE_CPU);
    // Each header bit is cast to our Flags type, so a flag declared with another bit fails here.
    EXPECT_EQ(kQueueCompute, static_cast<Flags>(VK_QUEUE_COMPUTE_BIT));
    EXPECT_EQ(kMemoryPropertyHostVisible, static_cast<Flags>(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT));
    EXPECT_EQ(kMemoryPropertyHostCoherent, static_cast<Flags>(VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
    EXPECT_EQ(kBufferUsageStorageBuffer, static_cast<Flags>(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT));
    // These compare without a cast, so our constants must be directly comparable with the header's
    // enumerators.
    EXPECT_EQ(kDescriptorTypeStorageBuffer, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    EXPECT_EQ(kShaderStageCompute, static_cast<Flags>(VK_SHADER_STAGE_COMPUTE_BIT));
    EXPECT_EQ(kPipelineBindPointCompute, VK_PIPELINE_BIND_POINT_COMPUTE);
    EXPECT_EQ(kCommandPoolResetCommandBuffer, static_cast<Flags>(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT));
    EXPECT_EQ(kCommandBufferUsageOneTimeSubmit, static_cast<Flags>(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT));
    EXPECT_EQ(kPipelineStageComputeShader, static_cast<Flags>(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
    EXPECT_EQ(kPipelineStageHost, static_cast<Flags>(VK_PIPELINE_STAGE_HOST_BIT));
    EXPECT_EQ(kAccessShaderWrite, static_cast<Flags>(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(kAccessHostRead, static_cast<Flags>(VK_ACCESS_HOST_READ_BIT));
    // make_api_version(1, 1) must give the header's packed number for version 1.1, with variant
    // and patch both zero.
    EXPECT_EQ(make_api_version(1, 1), static_cast<std::uint32_t>(VK_API_VERSION_1_1));
    // The header's error codes are negative numbers, so ours must keep the sign as well as the
    // magnitude.
    EXPECT_EQ(kErrorDeviceLost, VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(kErrorOutOfDeviceMemory, VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

#else

// Same name as the test above, so the test list is the same either way and a missing header shows
// as a skip.
TEST(VulkanDeclarations, EnumValuesMatchTheHeader) { GTEST_SKIP() << "libvulkan-dev is not installed"; }

#endif

}  // namespace
}  // namespace kestrune::gpu::vk
