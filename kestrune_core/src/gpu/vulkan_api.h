// Our own declarations of the part of the Vulkan API the compute layer calls: handles, the
// structures it fills or reads, enum values and entry-point types. The loader is opened at run
// time, so no Vulkan header or library is needed to build. Layouts follow the API's C ABI on
// 64-bit platforms (non-dispatchable handles are 64-bit values); a test compares them with the
// system's header where one is installed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::gpu::vk {

using Bool32 = std::uint32_t;
using DeviceSize = std::uint64_t;
using Flags = std::uint32_t;
using Result = std::int32_t;

// Dispatchable handles are pointers to the driver's objects.
using Instance = struct InstanceT*;
using PhysicalDevice = struct PhysicalDeviceT*;
using Device = struct DeviceT*;
using Queue = struct QueueT*;
using CommandBuffer = struct CommandBufferT*;
// Non-dispatchable handles.
using Buffer = std::uint64_t;
using DeviceMemory = std::uint64_t;
using ShaderModule = std::uint64_t;
using Pipeline = std::uint64_t;
using PipelineLayout = std::uint64_t;
using PipelineCache = std::uint64_t;
using DescriptorSetLayout = std::uint64_t;
using DescriptorPool = std::uint64_t;
using DescriptorSet = std::uint64_t;
using CommandPool = std::uint64_t;
using Fence = std::uint64_t;

// Zero is success, positive values are statuses that are not errors, and negative values are
// errors. A failure check can test for a value below zero, but a wait must also tell kTimeout
// apart from kSuccess.
inline constexpr Result kSuccess = 0;
// A fence wait returns this when its timeout runs out before the fence is signalled. It is not an
// error, and the submitted work may still be running.
inline constexpr Result kTimeout = 2;
inline constexpr Result kErrorOutOfHostMemory = -1;
inline constexpr Result kErrorOutOfDeviceMemory = -2;
inline constexpr Result kErrorInitializationFailed = -3;
// A submit or a fence wait can return this. After it, the logical device cannot run further work.
inline constexpr Result kErrorDeviceLost = -4;
// Instance creation returns this when no installed driver supports the requested API version,
// among other cases.
inline constexpr Result kErrorIncompatibleDriver = -9;

// Packs a version into the API's 32-bit form with patch and variant left at zero: major goes in
// bits 22 and up, minor in bits 12 to 21. For 1.1, (1 << 22) | (1 << 12) = 0x400000 | 0x1000 =
// 0x401000. A minor of 1024 or more spills into the major bits, and a major of 128 or more reaches
// the variant bits.
constexpr std::uint32_t make_api_version(std::uint32_t major, std::uint32_t minor) { return (major << 22) | (minor << 12); }

// Each create-info or chained output struct starts with this tag, and the driver reads it to know
// what the pointer holds, so a wrong value makes the driver misread the struct. The int32_t base
// keeps the enum at the 4 bytes of a C enum.
enum class StructureType : std::int32_t {
    ApplicationInfo = 0,
    InstanceCreateInfo = 1,
    DeviceQueueCreateInfo = 2,
    DeviceCreateInfo = 3,
    SubmitInfo = 4,
    MemoryAllocateInfo = 5,
    FenceCreateInfo = 8,
    BufferCreateInfo = 12,
    ShaderModuleCreateInfo = 16,
    PipelineShaderStageCreateInfo = 18,
    ComputePipelineCreateInfo = 29,
    PipelineLayoutCreateInfo = 30,
    DescriptorSetLayoutCreateInfo = 32,
    DescriptorPoolCreateInfo = 33,
    DescriptorSetAllocateInfo = 34,
    WriteDescriptorSet = 35,
    CommandPoolCreateInfo = 39,
    CommandBufferAllocateInfo = 40,
    CommandBufferBeginInfo = 42,
    MemoryBarrier = 46,
    PhysicalDeviceProperties2 = 1000059001,
    PhysicalDeviceMaintenance3Properties = 1000168000,
};

// Read from PhysicalDeviceProperties::device_type. The values follow the API, and Cpu marks a
// software implementation.
enum class PhysicalDeviceType : std::int32_t { Other = 0, IntegratedGpu = 1, DiscreteGpu = 2, VirtualGpu = 3, Cpu = 4 };

// This bit is tested in QueueFamilyProperties::queue_flags to find a family whose queues can run
// compute dispatches.
inline constexpr Flags kQueueCompute = 0x2;
// Host-visible memory can be mapped. With host-coherent as well, host writes through the mapping,
// and device writes made available to the host, need no explicit flush or invalidate calls.
inline constexpr Flags kMemoryPropertyHostVisible = 0x2;
inline constexpr Flags kMemoryPropertyHostCoherent = 0x4;
// The buffer usage needed for a buffer to be bound through storage-buffer descriptors.
inline constexpr Flags kBufferUsageStorageBuffer = 0x20;
// With exclusive sharing, one queue family uses the buffer, so the queue family index fields of
// BufferCreateInfo are ignored.
inline constexpr std::int32_t kSharingModeExclusive = 0;
// The same descriptor type must appear in the layout binding, the pool size and the descriptor
// write for a storage buffer.
inline constexpr std::int32_t kDescriptorTypeStorageBuffer = 7;
// The compute stage bit serves as the shader stage, the layout binding's stage mask and the push
// constant range's stage mask. Push-constant commands must name the stages of the range they
// update.
inline constexpr Flags kShaderStageCompute = 0x20;
inline constexpr std::int32_t kPipelineBindPointCompute = 1;
inline constexpr std::int32_t kCommandBufferLevelPrimary = 0;
// Lets one command buffer from the pool be reset and re-recorded on its own, without resetting the
// whole pool.
inline constexpr Flags kCommandPoolResetCommandBuffer = 0x2;
// Tells the driver that each recording is submitted once and then recorded again before any
// further submission.
inline constexpr Flags kCommandBufferUsageOneTimeSubmit = 0x1;
// These constants form matched stage and access pairs for one barrier. The source side is
// compute-shader stage with shader writes, and the destination side is host stage with host reads,
// which makes shader results visible to host reads once the fence wait returns.
inline constexpr Flags kPipelineStageComputeShader = 0x800;
inline constexpr Flags kPipelineStageHost = 0x4000;
inline constexpr Flags kAccessShaderWrite = 0x40;
inline constexpr Flags kAccessHostRead = 0x2000;
// All bits set. As a mapping size or a descriptor range, this value means up to the end of the
// memory or buffer.
inline constexpr DeviceSize kWholeSize = ~DeviceSize{0};

// Passed at instance creation. api_version, built with make_api_version, is the highest API
// version the application will use, and an older driver may refuse it with
// kErrorIncompatibleDriver.
struct ApplicationInfo {
    StructureType s_type = StructureType::ApplicationInfo;
    const void* next = nullptr;
    const char* application_name = nullptr;
    std::uint32_t application_version = 0;
    const char* engine_name = nullptr;
    std::uint32_t engine_version = 0;
    std::uint32_t api_version = 0;
};

// Layers and extensions are counted arrays of C strings. A count of zero with a null pointer
// enables none.
struct InstanceCreateInfo {
    StructureType s_type = StructureType::InstanceCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    const ApplicationInfo* application_info = nullptr;
    std::uint32_t enabled_layer_count = 0;
    const char* const* enabled_layer_names = nullptr;
    std::uint32_t enabled_extension_count = 0;
    const char* const* enabled_extension_names = nullptr;
};

// The device limits, field for field; the compute layer reads only a few of them.
struct PhysicalDeviceLimits {
    // Field order and types must copy the API struct exactly, because the driver writes it by
    // offset. Runs of same-type fields are folded into arrays, since consecutive uint32_t members
    // and an array of them share one layout on the targeted ABIs. The compiler places the same
    // padding before the 8-byte DeviceSize members that a C compiler would.
    std::uint32_t max_image_dimension_1d, max_image_dimension_2d, max_image_dimension_3d, max_image_dimension_cube;
    std::uint32_t max_image_array_layers, max_texel_buffer_elements, max_uniform_buffer_range;
    // The largest range, in bytes, that one storage-buffer descriptor may cover.
    std::uint32_t max_storage_buffer_range;
    // A push constant range must end at or below this many bytes, and the API guarantees at least
    // 128.
    std::uint32_t max_push_constants_size;
    std::uint32_t max_memory_allocation_count, max_sampler_allocation_count;
    DeviceSize buffer_image_granularity, sparse_address_space_size;
    std::uint32_t max_bound_descriptor_sets;
    std::uint32_t max_per_stage_descriptors[6];  // samplers .. input attachments, in API order
    std::uint32_t max_per_stage_resources;
    std::uint32_t max_descriptor_set_counts[8];  // samplers .. input attachments, in API order
    std::uint32_t max_vertex_limits[5];
    std::uint32_t max_tessellation_limits[8];
    std::uint32_t max_geometry_limits[5];
    std::uint32_t max_fragment_limits[4];
    std::uint32_t max_compute_shared_memory_size;
    // The per-dimension cap on the workgroup counts of one dispatch, in x, y, z order.
    std::uint32_t max_compute_work_group_count[3];
    // The total number of invocations in one workgroup. The product of a shader's local sizes must
    // not exceed it, and no local size may exceed its entry in max_compute_work_group_size.
    std::uint32_t max_compute_work_group_invocations;
    std::uint32_t max_compute_work_group_size[3];
    std::uint32_t sub_pixel_precision_bits, sub_texel_precision_bits, mipmap_precision_bits;
    std::uint32_t max_draw_indexed_index_value, max_draw_indirect_count;
    float max_sampler_lod_bias, max_sampler_anisotropy;
    std::uint32_t max_viewports;
    std::uint32_t max_viewport_dimensions[2];
    float viewport_bounds_range[2];
    std::uint32_t viewport_sub_pixel_bits;
    // This member is a size_t in the API, so it takes 8 bytes on 64-bit platforms and 4 on 32-bit
    // ones, which shifts every field after it.
    std::size_t min_memory_map_alignment;
    DeviceSize min_texel_buffer_offset_alignment, min_uniform_buffer_offset_alignment;
    // Offsets in a DescriptorBufferInfo for a storage buffer must be multiples of this value. An
    // offset of 0 always qualifies.
    DeviceSize min_storage_buffer_offset_alignment;
    std::int32_t min_texel_offset;
    std::uint32_t max_texel_offset;
    std::int32_t min_texel_gather_offset;
    std::uint32_t max_texel_gather_offset;
    float min_interpolation_offset, max_interpolation_offset;
    std::uint32_t sub_pixel_interpolation_offset_bits;
    std::uint32_t max_framebuffer_width, max_framebuffer_height, max_framebuffer_layers;
    Flags framebuffer_sample_counts[4];
    std::uint32_t max_color_attachments;
    Flags sampled_image_sample_counts[4];
    Flags storage_image_sample_counts;
    std::uint32_t max_sample_mask_words;
    Bool32 timestamp_compute_and_graphics;
    float timestamp_period;
    std::uint32_t max_clip_distances, max_cull_distances, max_combined_clip_and_cull_distances;
    std::uint32_t discrete_queue_priorities;
    float point_size_range[2], line_width_range[2];
    float point_size_granularity, line_width_granularity;
    Bool32 strict_lines, standard_sample_locations;
    DeviceSize optimal_buffer_copy_offset_alignment, optimal_buffer_copy_row_pitch_alignment;
    // This is the last field, and the sparse properties follow it in PhysicalDeviceProperties. A
    // field missing or added above shifts them and everything read after them.
    DeviceSize non_coherent_atom_size;
};

struct PhysicalDeviceSparseProperties {
    // Five Bool32 flags, in the API's order.
    Bool32 flags[5];
};

// A core output struct with no s_type. The properties query writes the whole struct, so it needs
// no initialisers.
struct PhysicalDeviceProperties {
    std::uint32_t api_version;
    std::uint32_t driver_version;
    std::uint32_t vendor_id;
    std::uint32_t device_id;
    PhysicalDeviceType device_type;
    // A NUL-terminated name written by the driver, at most 255 characters long.
    char device_name[256];
    std::uint8_t pipeline_cache_uuid[16];
    PhysicalDeviceLimits limits;
    PhysicalDeviceSparseProperties sparse_properties;
};

// Chained from PhysicalDeviceProperties2::next to read the per-set descriptor cap and the largest
// single allocation. next is non-const because the driver writes chained output structs. Four
// padding bytes sit before max_memory_allocation_size, as in C.
struct PhysicalDeviceMaintenance3Properties {
    StructureType s_type = StructureType::PhysicalDeviceMaintenance3Properties;
    void* next = nullptr;
    std::uint32_t max_per_set_descriptors = 0;
    DeviceSize max_memory_allocation_size = 0;
};

// The extended query fills properties, then fills each struct reachable through next whose s_type
// the driver recognises.
struct PhysicalDeviceProperties2 {
    StructureType s_type = StructureType::PhysicalDeviceProperties2;
    void* next = nullptr;
    PhysicalDeviceProperties properties{};
};

struct Extent3D {
    std::uint32_t width, height, depth;
};

// One entry is returned per queue family by a count-then-fill query. A call with a null array
// gives the count, and a second call fills that many entries.
struct QueueFamilyProperties {
    Flags queue_flags;
    std::uint32_t queue_count;
    std::uint32_t timestamp_valid_bits;
    Extent3D min_image_transfer_granularity;
};

struct MemoryType {
    Flags property_flags;
    std::uint32_t heap_index;
};

struct MemoryHeap {
    DeviceSize size;
    Flags flags;
};

// Only the first memory_type_count types and memory_heap_count heaps hold data; 32 and 16 are the
// API's fixed array sizes. A memory type index is a position in memory_types, and heap_index names
// that type's heap.
struct PhysicalDeviceMemoryProperties {
    std::uint32_t memory_type_count;
    MemoryType memory_types[32];
    std::uint32_t memory_heap_count;
    MemoryHeap memory_heaps[16];
};

// queue_priorities must point to queue_count floats, each in [0, 1].
struct DeviceQueueCreateInfo {
    StructureType s_type = StructureType::DeviceQueueCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::uint32_t queue_family_index = 0;
    std::uint32_t queue_count = 0;
    const float* queue_priorities = nullptr;
};

// enabled_features points to a features struct. A null pointer enables no optional features.
struct DeviceCreateInfo {
    StructureType s_type = StructureType::DeviceCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::uint32_t queue_create_info_count = 0;
    const DeviceQueueCreateInfo* queue_create_infos = nullptr;
    std::uint32_t enabled_layer_count = 0;
    const char* const* enabled_layer_names = nullptr;
    std::uint32_t enabled_extension_count = 0;
    const char* const* enabled_extension_names = nullptr;
    const void* enabled_features = nullptr;
};

// size is in bytes and must be above zero.
struct BufferCreateInfo {
    StructureType s_type = StructureType::BufferCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    DeviceSize size = 0;
    Flags usage = 0;
    std::int32_t sharing_mode = kSharingModeExclusive;
    std::uint32_t queue_family_index_count = 0;
    const std::uint32_t* queue_family_indices = nullptr;
};

// size can exceed the bytes asked for at buffer creation, and the bound allocation must be at
// least this size. memory_type_bits has bit i set when memory_types[i] may back the buffer; for
// example, 0b0110 allows types 1 and 2 only.
struct MemoryRequirements {
    DeviceSize size;
    DeviceSize alignment;
    std::uint32_t memory_type_bits;
};

// memory_type_index is a position in PhysicalDeviceMemoryProperties::memory_types. It must be one
// of the types allowed by MemoryRequirements::memory_type_bits and should carry the property flags
// the buffer needs.
struct MemoryAllocateInfo {
    StructureType s_type = StructureType::MemoryAllocateInfo;
    const void* next = nullptr;
    DeviceSize allocation_size = 0;
    std::uint32_t memory_type_index = 0;
};

// code points to 32-bit SPIR-V words, but code_size counts bytes, so a 300-word module gives a
// code_size of 1200. A size that is not a multiple of 4 is invalid.
struct ShaderModuleCreateInfo {
    StructureType s_type = StructureType::ShaderModuleCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::size_t code_size = 0;  // in bytes
    const std::uint32_t* code = nullptr;
};

// A descriptor_count above 1 makes the binding an array: with binding 0 and a count of 3, the
// shader sees slots 0, 1 and 2 of one array. immutable_samplers applies only to sampler types.
struct DescriptorSetLayoutBinding {
    std::uint32_t binding = 0;
    std::int32_t descriptor_type = 0;
    std::uint32_t descriptor_count = 0;
    Flags stage_flags = 0;
    const void* immutable_samplers = nullptr;
};

struct DescriptorSetLayoutCreateInfo {
    StructureType s_type = StructureType::DescriptorSetLayoutCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::uint32_t binding_count = 0;
    const DescriptorSetLayoutBinding* bindings = nullptr;
};

// offset and size are in bytes and must be multiples of 4, and offset + size must be at most
// max_push_constants_size. For example, three 32-bit values need a size of 12.
struct PushConstantRange {
    Flags stage_flags = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// Set layouts are listed in set-number order, so the first layout describes set 0.
struct PipelineLayoutCreateInfo {
    StructureType s_type = StructureType::PipelineLayoutCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::uint32_t set_layout_count = 0;
    const DescriptorSetLayout* set_layouts = nullptr;
    std::uint32_t push_constant_range_count = 0;
    const PushConstantRange* push_constant_ranges = nullptr;
};

// For 32-bit values packed back to back, such as {64, 8}, the entries are (id 0, offset 0, size 4)
// and (id 1, offset 4, size 4), with a data_size of 8. Because size is a size_t, each entry takes
// 16 bytes on 64-bit platforms.
struct SpecializationMapEntry {
    std::uint32_t constant_id = 0;
    std::uint32_t offset = 0;
    std::size_t size = 0;
};

struct SpecializationInfo {
    std::uint32_t map_entry_count = 0;
    const SpecializationMapEntry* map_entries = nullptr;
    std::size_t data_size = 0;
    const void* data = nullptr;
};

// name is the NUL-terminated SPIR-V entry point. A null specialization_info means no constants are
// specialised.
struct PipelineShaderStageCreateInfo {
    StructureType s_type = StructureType::PipelineShaderStageCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    Flags stage = 0;
    ShaderModule module = 0;
    const char* name = nullptr;
    const SpecializationInfo* specialization_info = nullptr;
};

// The stage is held by value, not by pointer. A zero base handle with a base index of -1 means the
// pipeline derives from no other pipeline.
struct ComputePipelineCreateInfo {
    StructureType s_type = StructureType::ComputePipelineCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    PipelineShaderStageCreateInfo stage{};
    PipelineLayout layout = 0;
    Pipeline base_pipeline_handle = 0;
    std::int32_t base_pipeline_index = -1;
};

// Sets the capacity for one descriptor type across all sets in a pool. Allocating a set fails once
// the pool runs out of sets or descriptors.
struct DescriptorPoolSize {
    std::int32_t type = 0;
    std::uint32_t descriptor_count = 0;
};

// Without the free-descriptor-set flag, sets cannot be freed one at a time. Resetting the pool
// returns every set allocated from it at once.
struct DescriptorPoolCreateInfo {
    StructureType s_type = StructureType::DescriptorPoolCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::uint32_t max_sets = 0;
    std::uint32_t pool_size_count = 0;
    const DescriptorPoolSize* pool_sizes = nullptr;
};

// set_layouts must hold descriptor_set_count layouts, one for each set written to the output
// array.
struct DescriptorSetAllocateInfo {
    StructureType s_type = StructureType::DescriptorSetAllocateInfo;
    const void* next = nullptr;
    DescriptorPool descriptor_pool = 0;
    std::uint32_t descriptor_set_count = 0;
    const DescriptorSetLayout* set_layouts = nullptr;
};

// offset plus range must lie within the buffer, or range must be kWholeSize. Offsets for storage
// buffers must also be multiples of min_storage_buffer_offset_alignment.
struct DescriptorBufferInfo {
    Buffer buffer = 0;
    DeviceSize offset = 0;
    DeviceSize range = 0;
};

// For storage buffers, only buffer_info is read. It holds descriptor_count entries, written to
// consecutive array slots starting at dst_array_element.
struct WriteDescriptorSet {
    StructureType s_type = StructureType::WriteDescriptorSet;
    const void* next = nullptr;
    DescriptorSet dst_set = 0;
    std::uint32_t dst_binding = 0;
    std::uint32_t dst_array_element = 0;
    std::uint32_t descriptor_count = 0;
    std::int32_t descriptor_type = 0;
    const void* image_info = nullptr;
    const DescriptorBufferInfo* buffer_info = nullptr;
    const void* texel_buffer_view = nullptr;
};

// queue_family_index must be the family of the queue that the recorded command buffers are
// submitted to.
struct CommandPoolCreateInfo {
    StructureType s_type = StructureType::CommandPoolCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
    std::uint32_t queue_family_index = 0;
};

// Primary is the default level here, and it is the level a queue submission accepts directly.
struct CommandBufferAllocateInfo {
    StructureType s_type = StructureType::CommandBufferAllocateInfo;
    const void* next = nullptr;
    CommandPool command_pool = 0;
    std::int32_t level = kCommandBufferLevelPrimary;
    std::uint32_t command_buffer_count = 0;
};

// inheritance_info is read only for secondary command buffers.
struct CommandBufferBeginInfo {
    StructureType s_type = StructureType::CommandBufferBeginInfo;
    const void* next = nullptr;
    Flags flags = 0;
    const void* inheritance_info = nullptr;
};

// A global barrier that covers all memory. Its access masks must suit the stage masks passed with
// it in the barrier command.
struct MemoryBarrier {
    StructureType s_type = StructureType::MemoryBarrier;
    const void* next = nullptr;
    Flags src_access_mask = 0;
    Flags dst_access_mask = 0;
};

// With no wait semaphores, wait_dst_stage_mask is not read. command_buffers must hold
// command_buffer_count handles.
struct SubmitInfo {
    StructureType s_type = StructureType::SubmitInfo;
    const void* next = nullptr;
    std::uint32_t wait_semaphore_count = 0;
    const void* wait_semaphores = nullptr;
    const Flags* wait_dst_stage_mask = nullptr;
    std::uint32_t command_buffer_count = 0;
    const CommandBuffer* command_buffers = nullptr;
    std::uint32_t signal_semaphore_count = 0;
    const void* signal_semaphores = nullptr;
};

// Flags of zero create an unsignalled fence, so a wait on it returns only after a submission has
// signalled it. A fence must be reset before it is given to another submission.
struct FenceCreateInfo {
    StructureType s_type = StructureType::FenceCreateInfo;
    const void* next = nullptr;
    Flags flags = 0;
};

// Entry points. Allocation callbacks are always null, so they are declared as plain pointers.
using VoidFunction = void (*)();
using GetInstanceProcAddrFn = VoidFunction (*)(Instance, const char*);
using GetDeviceProcAddrFn = VoidFunction (*)(Device, const char*);
using CreateInstanceFn = Result (*)(const InstanceCreateInfo*, const void*, Instance*);
using DestroyInstanceFn = void (*)(Instance, const void*);
using EnumeratePhysicalDevicesFn = Result (*)(Instance, std::uint32_t*, PhysicalDevice*);
using GetPhysicalDevicePropertiesFn = void (*)(PhysicalDevice, PhysicalDeviceProperties*);
using GetPhysicalDeviceProperties2Fn = void (*)(PhysicalDevice, PhysicalDeviceProperties2*);
using GetPhysicalDeviceQueueFamilyPropertiesFn = void (*)(PhysicalDevice, std::uint32_t*, QueueFamilyProperties*);
using GetPhysicalDeviceMemoryPropertiesFn = void (*)(PhysicalDevice, PhysicalDeviceMemoryProperties*);
using CreateDeviceFn = Result (*)(PhysicalDevice, const DeviceCreateInfo*, const void*, Device*);
using DestroyDeviceFn = void (*)(Device, const void*);
using GetDeviceQueueFn = void (*)(Device, std::uint32_t, std::uint32_t, Queue*);
using CreateBufferFn = Result (*)(Device, const BufferCreateInfo*, const void*, Buffer*);
using DestroyBufferFn = void (*)(Device, Buffer, const void*);
using GetBufferMemoryRequirementsFn = void (*)(Device, Buffer, MemoryRequirements*);
using AllocateMemoryFn = Result (*)(Device, const MemoryAllocateInfo*, const void*, DeviceMemory*);
using FreeMemoryFn = void (*)(Device, DeviceMemory, const void*);
using BindBufferMemoryFn = Result (*)(Device, Buffer, DeviceMemory, DeviceSize);
using MapMemoryFn = Result (*)(Device, DeviceMemory, DeviceSize, DeviceSize, Flags, void**);
using UnmapMemoryFn = void (*)(Device, DeviceMemory);
using CreateShaderModuleFn = Result (*)(Device, const ShaderModuleCreateInfo*, const void*, ShaderModule*);
using DestroyShaderModuleFn = void (*)(Device, ShaderModule, const void*);
using CreateDescriptorSetLayoutFn = Result (*)(Device, const DescriptorSetLayoutCreateInfo*, const void*,
                                               DescriptorSetLayout*);
using DestroyDescriptorSetLayoutFn = void (*)(Device, DescriptorSetLayout, const void*);
using CreatePipelineLayoutFn = Result (*)(Device, const PipelineLayoutCreateInfo*, const void*, PipelineLayout*);
using DestroyPipelineLayoutFn = void (*)(Device, PipelineLayout, const void*);
using CreateComputePipelinesFn = Result (*)(Device, PipelineCache, std::uint32_t, const ComputePipelineCreateInfo*,
                                            const void*, Pipeline*);
using DestroyPipelineFn = void (*)(Device, Pipeline, const void*);
using CreateDescriptorPoolFn = Result (*)(Device, const DescriptorPoolCreateInfo*, const void*, DescriptorPool*);
using DestroyDescriptorPoolFn = void (*)(Device, DescriptorPool, const void*);
using ResetDescriptorPoolFn = Result (*)(Device, DescriptorPool, Flags);
using AllocateDescriptorSetsFn = Result (*)(Device, const DescriptorSetAllocateInfo*, DescriptorSet*);
using UpdateDescriptorSetsFn = void (*)(Device, std::uint32_t, const WriteDescriptorSet*, std::uint32_t, const void*);
using CreateCommandPoolFn = Result (*)(Device, const CommandPoolCreateInfo*, const void*, CommandPool*);
using DestroyCommandPoolFn = void (*)(Device, CommandPool, const void*);
using AllocateCommandBuffersFn = Result (*)(Device, const CommandBufferAllocateInfo*, CommandBuffer*);
using ResetCommandBufferFn = Result (*)(CommandBuffer, Flags);
using BeginCommandBufferFn = Result (*)(CommandBuffer, const CommandBufferBeginInfo*);
using EndCommandBufferFn = Result (*)(CommandBuffer);
using CmdBindPipelineFn = void (*)(CommandBuffer, std::int32_t, Pipeline);
using CmdBindDescriptorSetsFn = void (*)(CommandBuffer, std::int32_t, PipelineLayout, std::uint32_t, std::uint32_t,
                                         const DescriptorSet*, std::uint32_t, const std::uint32_t*);
using CmdPushConstantsFn = void (*)(CommandBuffer, PipelineLayout, Flags, std::uint32_t, std::uint32_t, const void*);
using CmdDispatchFn = void (*)(CommandBuffer, std::uint32_t, std::uint32_t, std::uint32_t);
using CmdPipelineBarrierFn = void (*)(CommandBuffer, Flags, Flags, Flags, std::uint32_t, const MemoryBarrier*,
                                      std::uint32_t, const void*, std::uint32_t, const void*);
using QueueSubmitFn = Result (*)(Queue, std::uint32_t, const SubmitInfo*, Fence);
using CreateFenceFn = Result (*)(Device, const FenceCreateInfo*, const void*, Fence*);
using DestroyFenceFn = void (*)(Device, Fence, const void*);
using WaitForFencesFn = Result (*)(Device, std::uint32_t, const Fence*, Bool32, std::uint64_t);
using ResetFencesFn = Result (*)(Device, std::uint32_t, const Fence*);
using DeviceWaitIdleFn = Result (*)(Device);

}  // namespace kestrune::gpu::vk
