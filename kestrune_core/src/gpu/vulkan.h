// Vulkan compute on one device: host-visible storage buffers, compute pipelines made from SPIR-V
// with specialization constants, and synchronous dispatches with push constants. Not thread-safe:
// the kernel runtime's client serialises every call (kernels/runtime.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gpu/dim3.h"
#include "kestrune_core/src/gpu/vulkan_loader.h"

namespace kestrune::gpu {

// "buffer of {} bytes exceeds the device limit of {} bytes" when `bytes` cannot be one
// storage binding on this device.
Status<std::string> check_binding_size(std::uint64_t bytes, const AdapterLimits& limits);

// A one-dimensional workgroup count beyond the device's x limit is folded into (x, y) with
// x * y >= count: the kernels index workgroups linearly, and the surplus ones find nothing in
// range. Counts with y or z above 1 are dispatched as they are, within the limits or refused.
Result<Dim3, std::string> fold_workgroup_count(Dim3 count, const AdapterLimits& limits);

// A storage buffer in host-visible, coherent memory, mapped for its whole life.
class VulkanBuffer {
public:
    static Result<VulkanBuffer, std::string> create(std::shared_ptr<const VulkanContext> ctx, std::uint64_t bytes);
    VulkanBuffer(VulkanBuffer&&) noexcept;
    VulkanBuffer& operator=(VulkanBuffer&&) = delete;
    ~VulkanBuffer();

    std::uint64_t size() const { return size_; }  // the bytes asked for
    void* data() const { return mapped_; }
    vk::Buffer handle() const { return buffer_; }

private:
    VulkanBuffer() = default;
    std::shared_ptr<const VulkanContext> ctx_;
    vk::Buffer buffer_ = 0;
    vk::DeviceMemory memory_ = 0;
    void* mapped_ = nullptr;
    std::uint64_t size_ = 0;
};

// A compute pipeline: one entry of a SPIR-V module, `bindings` storage buffers at binding 0 (one
// descriptor array), `push_bytes` of push constants, and 32-bit specialization constants with
// ids 0, 1, 2, ... taken from `constants` in order.
class VulkanPipeline {
public:
    static Result<std::unique_ptr<VulkanPipeline>, std::string> create(std::shared_ptr<const VulkanContext> ctx,
                                                                       std::span<const std::uint32_t> spirv,
                                                                       const std::string& entry,
                                                                       std::uint32_t bindings,
                                                                       std::uint32_t push_bytes,
                                                                       std::span<const std::uint32_t> constants);
    ~VulkanPipeline();
    VulkanPipeline(const VulkanPipeline&) = delete;
    VulkanPipeline& operator=(const VulkanPipeline&) = delete;

    std::uint32_t bindings() const { return bindings_; }
    std::uint32_t push_bytes() const { return push_bytes_; }
    vk::Pipeline handle() const { return pipeline_; }
    vk::PipelineLayout layout() const { return layout_; }
    vk::DescriptorSetLayout set_layout() const { return set_layout_; }

private:
    explicit VulkanPipeline(std::shared_ptr<const VulkanContext> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<const VulkanContext> ctx_;
    vk::DescriptorSetLayout set_layout_ = 0;
    vk::PipelineLayout layout_ = 0;
    vk::Pipeline pipeline_ = 0;
    std::uint32_t bindings_ = 0;
    std::uint32_t push_bytes_ = 0;
};

// One buffer bound to a slot of the descriptor array, `bytes` of it from the start.
struct BufferBinding {
    const VulkanBuffer* buffer = nullptr;
    std::uint64_t bytes = 0;
};

// Runs dispatches one at a time: records, submits and waits for each before returning, so a
// dispatch sees all earlier work and the host sees its results.
class VulkanDispatcher {
public:
    static Result<std::unique_ptr<VulkanDispatcher>, std::string> create(std::shared_ptr<const VulkanContext> ctx);
    ~VulkanDispatcher();
    VulkanDispatcher(const VulkanDispatcher&) = delete;
    VulkanDispatcher& operator=(const VulkanDispatcher&) = delete;

    const VulkanContext& context() const { return *ctx_; }
    // `count` is folded here; a zero count dispatches nothing.
    Status<std::string> dispatch(const VulkanPipeline& pipeline, std::span<const BufferBinding> bindings,
                                 std::span<const std::uint32_t> push, Dim3 count);

private:
    explicit VulkanDispatcher(std::shared_ptr<const VulkanContext> ctx) : ctx_(std::move(ctx)) {}
    // A dispatch's steps after its checks: the buffers written into the one descriptor set, the
    // commands recorded, then submitted and waited for.
    Result<vk::DescriptorSet, std::string> bind_buffers(const VulkanPipeline& pipeline,
                                                        std::span<const BufferBinding> bindings);
    Status<std::string> record(const VulkanPipeline& pipeline, vk::DescriptorSet set,
                               std::span<const std::uint32_t> push, Dim3 groups);
    Status<std::string> submit_and_wait();
    std::shared_ptr<const VulkanContext> ctx_;
    vk::CommandPool pool_ = 0;
    vk::CommandBuffer commands_ = nullptr;
    vk::DescriptorPool descriptors_ = 0;
    vk::Fence fence_ = 0;
};

}  // namespace kestrune::gpu
