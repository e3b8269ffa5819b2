/*
 * Runs compute kernels on Vulkan through three owners that share one VulkanContext. VulkanBuffer
 * holds host-visible memory that stays mapped for its whole life. VulkanPipeline turns SPIR-V, a
 * buffer count and a push-constant size into a compute pipeline. VulkanDispatcher owns the command
 * buffer, descriptor pool and fence that every dispatch reuses. A dispatch checks its arguments
 * against the pipeline and the device limits, folds an oversized one-dimensional grid into two
 * dimensions, writes the descriptor set, records the commands, and blocks until the fence signals
 * or the wait fails. Each failure returns an error string from vulkan_error naming the step.
 */
#include "kestrune_core/src/gpu/vulkan.h"

#include <algorithm>

namespace kestrune::gpu {

namespace {

// Descriptor arrays at binding 0 hold at most this many buffers.
constexpr std::uint32_t kMaxBindings = 8;
// A dispatch waits this long (in nanoseconds) before the device counts as lost.
constexpr std::uint64_t kDispatchTimeout = 600'000'000'000ull;

}  // namespace

// A size equal to max_binding_bytes() passes; only a larger one fails, and the message names both
// numbers.
Status<std::string> check_binding_size(std::uint64_t bytes, const AdapterLimits& limits) {
    const std::uint64_t limit = limits.max_binding_bytes();
    if (bytes > limit) {
        return err("buffer of " + std::to_string(bytes) + " bytes exceeds the device limit of " +
                   std::to_string(limit) + " bytes");
    }
    return {};
}

// Only a grid of the form N x 1 x 1 is reshaped; any other shape must already fit on each axis or
// it fails.
Result<Dim3, std::string> fold_workgroup_count(Dim3 count, const AdapterLimits& limits) {
    const auto* max = limits.max_workgroup_count;
    if (count.y == 1 && count.z == 1 && count.x > max[0] && max[0] > 0) {
        // rows is the fewest rows that fit under max[0] columns, and cols is the fewest columns
        // for those rows. With max[0] = 65535 and x = 100001, rows = 2 and cols = 50001, so the
        // folded grid launches 100002 groups, one more than asked, because x does not divide
        // evenly. The max[0] > 0 test above keeps this division defined.
        const std::uint64_t rows = (std::uint64_t{count.x} + max[0] - 1) / max[0];
        // When even the folded height exceeds max[1], the check below reports the original counts.
        if (rows <= max[1]) {
            const std::uint64_t cols = (std::uint64_t{count.x} + rows - 1) / rows;
            return Dim3{static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows), 1};
        }
    }
    if (count.x > max[0] || count.y > max[1] || count.z > max[2]) {
        return err("workgroup count " + std::to_string(count.x) + " x " + std::to_string(count.y) + " x " +
                   std::to_string(count.z) + " exceeds the device limit of " + std::to_string(max[0]) + " x " +
                   std::to_string(max[1]) + " x " + std::to_string(max[2]));
    }
    return count;
}

// Buffers.

Result<VulkanBuffer, std::string> VulkanBuffer::create(std::shared_ptr<const VulkanContext> ctx, std::uint64_t bytes) {
    // Sizes beyond the binding limit are refused before any Vulkan object is made.
    KESTRUNE_TRY(check_binding_size(bytes, ctx->limits()));
    const auto& fn = ctx->fn();
    VulkanBuffer buffer;
    // ctx_ is set first so that the destructor releases whatever the steps below created if one of
    // them fails; each failed step zeroes its own handle so that handle is not destroyed.
    buffer.ctx_ = ctx;
    // size_ keeps the requested count, so a zero-byte buffer reports 0 while its Vulkan buffer
    // holds 4 bytes.
    buffer.size_ = bytes;
    vk::BufferCreateInfo info;
    info.size = std::max<std::uint64_t>(bytes, 4);  // Vulkan has no empty buffers
    info.usage = vk::kBufferUsageStorageBuffer;
    if (auto r = fn.create_buffer(ctx->device(), &info, nullptr, &buffer.buffer_); r != vk::kSuccess) {
        buffer.buffer_ = 0;
        return err(vulkan_error("creating a buffer", r));
    }
    vk::MemoryRequirements needs{};
    fn.get_buffer_memory_requirements(ctx->device(), buffer.buffer_, &needs);
    // This picks a host-visible type among the bits the buffer allows; a negative value means none
    // fits.
    const int type = ctx->host_memory_type(needs.memory_type_bits);
    if (type < 0) return err(std::string("the device has no host-visible memory for buffers"));
    vk::MemoryAllocateInfo alloc;
    alloc.allocation_size = needs.size;
    alloc.memory_type_index = static_cast<std::uint32_t>(type);
    if (auto r = fn.allocate_memory(ctx->device(), &alloc, nullptr, &buffer.memory_); r != vk::kSuccess) {
        buffer.memory_ = 0;
        return err(vulkan_error("allocating buffer memory", r));
    }
    if (auto r = fn.bind_buffer_memory(ctx->device(), buffer.buffer_, buffer.memory_, 0); r != vk::kSuccess) {
        return err(vulkan_error("binding buffer memory", r));
    }
    // The whole allocation stays mapped until destruction, so the host reads and writes through
    // mapped_.
    if (auto r = fn.map_memory(ctx->device(), buffer.memory_, 0, vk::kWholeSize, 0, &buffer.mapped_);
        r != vk::kSuccess) {
        buffer.mapped_ = nullptr;
        return err(vulkan_error("mapping buffer memory", r));
    }
    return buffer;
}

// The source is left with null handles and no context, so its destructor does nothing.
VulkanBuffer::VulkanBuffer(VulkanBuffer&& other) noexcept
    : ctx_(std::move(other.ctx_)),
      buffer_(std::exchange(other.buffer_, 0)),
      memory_(std::exchange(other.memory_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(other.size_) {}

VulkanBuffer::~VulkanBuffer() {
    if (!ctx_) return;
    const auto& fn = ctx_->fn();
    // The memory is unmapped before it is freed, and the buffer is destroyed before its memory.
    if (mapped_) fn.unmap_memory(ctx_->device(), memory_);
    if (buffer_) fn.destroy_buffer(ctx_->device(), buffer_, nullptr);
    if (memory_) fn.free_memory(ctx_->device(), memory_, nullptr);
}

// Pipelines.

Result<std::unique_ptr<VulkanPipeline>, std::string> VulkanPipeline::create(
    std::shared_ptr<const VulkanContext> ctx, std::span<const std::uint32_t> spirv, const std::string& entry,
    std::uint32_t bindings, std::uint32_t push_bytes, std::span<const std::uint32_t> constants) {
    // This limit matches the descriptor pool, which each dispatcher sizes for kMaxBindings
    // buffers.
    if (bindings == 0 || bindings > kMaxBindings) return err(std::string("a kernel binds 1 to 8 buffers"));
    if (push_bytes > ctx->limits().max_push_constants_size) {
        return err(std::to_string(push_bytes) + " bytes of push constants exceed the device limit of " +
                   std::to_string(ctx->limits().max_push_constants_size));
    }
    const auto& fn = ctx->fn();
    const vk::Device device = ctx->device();
    std::unique_ptr<VulkanPipeline> p(new VulkanPipeline(ctx));
    p->bindings_ = bindings;
    p->push_bytes_ = push_bytes;

    // All buffers share binding 0 as one array of `bindings` storage buffers, visible only to the
    // compute stage.
    vk::DescriptorSetLayoutBinding binding;
    binding.descriptor_type = vk::kDescriptorTypeStorageBuffer;
    binding.descriptor_count = bindings;
    binding.stage_flags = vk::kShaderStageCompute;
    vk::DescriptorSetLayoutCreateInfo set_info;
    set_info.binding_count = 1;
    set_info.bindings = &binding;
    if (auto r = fn.create_descriptor_set_layout(device, &set_info, nullptr, &p->set_layout_); r != vk::kSuccess) {
        p->set_layout_ = 0;
        return err(vulkan_error("creating a descriptor set layout", r));
    }
    vk::PushConstantRange range;
    range.stage_flags = vk::kShaderStageCompute;
    range.size = push_bytes;
    vk::PipelineLayoutCreateInfo layout_info;
    layout_info.set_layout_count = 1;
    layout_info.set_layouts = &p->set_layout_;
    // With no push constants the range is not passed, since its size would be 0.
    layout_info.push_constant_range_count = push_bytes > 0 ? 1 : 0;
    layout_info.push_constant_ranges = &range;
    if (auto r = fn.create_pipeline_layout(device, &layout_info, nullptr, &p->layout_); r != vk::kSuccess) {
        p->layout_ = 0;
        return err(vulkan_error("creating a pipeline layout", r));
    }

    vk::ShaderModuleCreateInfo module_info;
    module_info.code_size = spirv.size_bytes();
    module_info.code = spirv.data();
    vk::ShaderModule module = 0;
    if (auto r = fn.create_shader_module(device, &module_info, nullptr, &module); r != vk::kSuccess) {
        return err(vulkan_error("creating a shader module", r));
    }
    // Constant i gets id i at byte offset 4i: constants {64, 3} map id 0 to offset 0 and id 1 to
    // offset 4, with 8 bytes of data.
    std::vector<vk::SpecializationMapEntry> entries(constants.size());
    for (std::size_t i = 0; i < constants.size(); ++i) {
        entries[i].constant_id = static_cast<std::uint32_t>(i);
        entries[i].offset = static_cast<std::uint32_t>(i * sizeof(std::uint32_t));
        entries[i].size = sizeof(std::uint32_t);
    }
    vk::SpecializationInfo specialization;
    specialization.map_entry_count = static_cast<std::uint32_t>(entries.size());
    specialization.map_entries = entries.data();
    specialization.data_size = constants.size_bytes();
    specialization.data = constants.data();
    vk::ComputePipelineCreateInfo pipeline_info;
    pipeline_info.stage.stage = vk::kShaderStageCompute;
    pipeline_info.stage.module = module;
    pipeline_info.stage.name = entry.c_str();
    pipeline_info.stage.specialization_info = &specialization;
    pipeline_info.layout = p->layout_;
    const auto r = fn.create_compute_pipelines(device, 0, 1, &pipeline_info, nullptr, &p->pipeline_);
    // The module is needed only while the pipeline is built, so it is destroyed whether or not
    // that succeeded.
    fn.destroy_shader_module(device, module, nullptr);
    if (r != vk::kSuccess) {
        // On this failure and every earlier one, p's destructor releases the layouts already made,
        // because the handles that failed were zeroed.
        p->pipeline_ = 0;
        return err(vulkan_error("compiling a compute pipeline", r));
    }
    return p;
}

// Destruction runs in reverse of creation: the pipeline, then its layout, then the set layout that
// layout refers to.
VulkanPipeline::~VulkanPipeline() {
    const auto& fn = ctx_->fn();
    if (pipeline_) fn.destroy_pipeline(ctx_->device(), pipeline_, nullptr);
    if (layout_) fn.destroy_pipeline_layout(ctx_->device(), layout_, nullptr);
    if (set_layout_) fn.destroy_descriptor_set_layout(ctx_->device(), set_layout_, nullptr);
}

// Dispatches.

Result<std::unique_ptr<VulkanDispatcher>, std::string> VulkanDispatcher::create(
    std::shared_ptr<const VulkanContext> ctx) {
    const auto& fn = ctx->fn();
    const vk::Device device = ctx->device();
    // One command buffer, one descriptor set and one fence serve every dispatch, so dispatches on
    // one dispatcher run strictly one after another.
    std::unique_ptr<VulkanDispatcher> d(new VulkanDispatcher(ctx));
    vk::CommandPoolCreateInfo pool_info;
    // This flag lets record() reset the single command buffer before each dispatch.
    pool_info.flags = vk::kCommandPoolResetCommandBuffer;
    pool_info.queue_family_index = ctx->queue_family();
    if (auto r = fn.create_command_pool(device, &pool_info, nullptr, &d->pool_); r != vk::kSuccess) {
        d->pool_ = 0;
        return err(vulkan_error("creating a command pool", r));
    }
    vk::CommandBufferAllocateInfo command_info;
    command_info.command_pool = d->pool_;
    command_info.command_buffer_count = 1;
    if (auto r = fn.allocate_command_buffers(device, &command_info, &d->commands_); r != vk::kSuccess) {
        return err(vulkan_error("allocating a command buffer", r));
    }
    vk::DescriptorPoolSize size;
    size.type = vk::kDescriptorTypeStorageBuffer;
    // The pool holds one set of at most kMaxBindings storage buffers, freed by the pool reset at
    // each dispatch.
    size.descriptor_count = kMaxBindings;
    vk::DescriptorPoolCreateInfo descriptor_info;
    descriptor_info.max_sets = 1;
    descriptor_info.pool_size_count = 1;
    descriptor_info.pool_sizes = &size;
    if (auto r = fn.create_descriptor_pool(device, &descriptor_info, nullptr, &d->descriptors_); r != vk::kSuccess) {
        d->descriptors_ = 0;
        return err(vulkan_error("creating a descriptor pool", r));
    }
    vk::FenceCreateInfo fence_info;
    // submit_and_wait() uses this fence and resets it after each wait, so the next submit gets an
    // unsignalled fence.
    if (auto r = fn.create_fence(device, &fence_info, nullptr, &d->fence_); r != vk::kSuccess) {
        d->fence_ = 0;
        return err(vulkan_error("creating a fence", r));
    }
    return d;
}

VulkanDispatcher::~VulkanDispatcher() {
    const auto& fn = ctx_->fn();
    const vk::Device device = ctx_->device();
    if (fence_) fn.destroy_fence(device, fence_, nullptr);
    if (descriptors_) fn.destroy_descriptor_pool(device, descriptors_, nullptr);
    if (pool_) fn.destroy_command_pool(device, pool_, nullptr);  // frees its command buffer
}

Status<std::string> VulkanDispatcher::dispatch(const VulkanPipeline& pipeline, std::span<const BufferBinding> bindings,
                                               std::span<const std::uint32_t> push, Dim3 count) {
    // Arguments are checked against the pipeline before anything is recorded. The buffer count
    // must equal bindings(), and the push data must equal push_bytes() exactly. Each binding must
    // be non-null, fit its buffer and fit the device limit.
    if (bindings.size() != pipeline.bindings()) return err(std::string("wrong number of buffers for a kernel"));
    if (push.size_bytes() != pipeline.push_bytes()) return err(std::string("wrong push-constant size"));
    for (const auto& b : bindings) {
        if (!b.buffer || b.bytes > b.buffer->size()) return err(std::string("a binding exceeds its buffer"));
        KESTRUNE_TRY(check_binding_size(b.bytes, ctx_->limits()));
    }
    // A grid that is empty on any axis is a successful no-op: nothing is bound, recorded or
    // submitted.
    if (count.x == 0 || count.y == 0 || count.z == 0) return {};
    KESTRUNE_TRY_ASSIGN(const Dim3 groups, fold_workgroup_count(count, ctx_->limits()));
    // These steps run in order on the dispatcher's shared objects; each one fails fast and leaves
    // the next dispatch to reset them.
    KESTRUNE_TRY_ASSIGN(const vk::DescriptorSet set, bind_buffers(pipeline, bindings));
    KESTRUNE_TRY(record(pipeline, set, push, groups));
    return submit_and_wait();
}

Result<vk::DescriptorSet, std::string> VulkanDispatcher::bind_buffers(const VulkanPipeline& pipeline,
                                                                      std::span<const BufferBinding> bindings) {
    const auto& fn = ctx_->fn();
    const vk::Device device = ctx_->device();
    // Resetting frees the previous dispatch's set, so the pool's single set can be allocated
    // again.
    if (auto r = fn.reset_descriptor_pool(device, descriptors_, 0); r != vk::kSuccess) {
        return err(vulkan_error("resetting the descriptor pool", r));
    }
    vk::DescriptorSet set = 0;
    const vk::DescriptorSetLayout set_layout = pipeline.set_layout();
    vk::DescriptorSetAllocateInfo set_info;
    set_info.descriptor_pool = descriptors_;
    set_info.descriptor_set_count = 1;
    set_info.set_layouts = &set_layout;
    if (auto r = fn.allocate_descriptor_sets(device, &set_info, &set); r != vk::kSuccess) {
        return err(vulkan_error("allocating a descriptor set", r));
    }
    std::vector<vk::DescriptorBufferInfo> infos(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        infos[i].buffer = bindings[i].buffer->handle();
        infos[i].range = vk::kWholeSize;  // the kernels check indices against the lengths they are given
    }
    vk::WriteDescriptorSet write;
    write.dst_set = set;
    // One write covers every buffer, in the order the caller passed them.
    write.descriptor_count = static_cast<std::uint32_t>(infos.size());
    write.descriptor_type = vk::kDescriptorTypeStorageBuffer;
    write.buffer_info = infos.data();
    fn.update_descriptor_sets(device, 1, &write, 0, nullptr);
    return set;
}

Status<std::string> VulkanDispatcher::record(const VulkanPipeline& pipeline, vk::DescriptorSet set,
                                             std::span<const std::uint32_t> push, Dim3 groups) {
    const auto& fn = ctx_->fn();
    // The pool's reset flag permits this reset, which drops the previous dispatch's commands.
    if (auto r = fn.reset_command_buffer(commands_, 0); r != vk::kSuccess) {
        return err(vulkan_error("resetting the command buffer", r));
    }
    vk::CommandBufferBeginInfo begin;
    begin.flags = vk::kCommandBufferUsageOneTimeSubmit;
    if (auto r = fn.begin_command_buffer(commands_, &begin); r != vk::kSuccess) {
        return err(vulkan_error("recording commands", r));
    }
    fn.cmd_bind_pipeline(commands_, vk::kPipelineBindPointCompute, pipeline.handle());
    fn.cmd_bind_descriptor_sets(commands_, vk::kPipelineBindPointCompute, pipeline.layout(), 0, 1, &set, 0, nullptr);
    // Push data always starts at offset 0 and has exactly the size the pipeline layout declared,
    // as dispatch() checked.
    if (!push.empty()) {
        fn.cmd_push_constants(commands_, pipeline.layout(), vk::kShaderStageCompute, 0,
                              static_cast<std::uint32_t>(push.size_bytes()), push.data());
    }
    fn.cmd_dispatch(commands_, groups.x, groups.y, groups.z);
    // The host reads the results through the mapping once the fence has signalled.
    vk::MemoryBarrier to_host;
    to_host.src_access_mask = vk::kAccessShaderWrite;
    to_host.dst_access_mask = vk::kAccessHostRead;
    fn.cmd_pipeline_barrier(commands_, vk::kPipelineStageComputeShader, vk::kPipelineStageHost, 0, 1, &to_host, 0,
                            nullptr, 0, nullptr);
    if (auto r = fn.end_command_buffer(commands_); r != vk::kSuccess) {
        return err(vulkan_error("recording commands", r));
    }
    return {};
}

Status<std::string> VulkanDispatcher::submit_and_wait() {
    const auto& fn = ctx_->fn();
    const vk::Device device = ctx_->device();
    vk::SubmitInfo submit;
    submit.command_buffer_count = 1;
    submit.command_buffers = &commands_;
    if (auto r = fn.queue_submit(ctx_->queue(), 1, &submit, fence_); r != vk::kSuccess) {
        return err(vulkan_error("submitting a dispatch", r));
    }
    // The wait on the single fence lasts up to kDispatchTimeout, which is 600 seconds.
    const auto waited = fn.wait_for_fences(device, 1, &fence_, 1, kDispatchTimeout);
    if (waited != vk::kSuccess) {
        // The fence may still be pending; wait for the whole device before anything is reused.
        fn.device_wait_idle(device);
    }
    // A reset failure is reported only when the wait succeeded; otherwise the wait's own failure
    // is returned below.
    if (auto r = fn.reset_fences(device, 1, &fence_); r != vk::kSuccess && waited == vk::kSuccess) {
        return err(vulkan_error("resetting a fence", r));
    }
    if (waited != vk::kSuccess) return err(vulkan_error("waiting for a dispatch", waited));
    return {};
}

}  // namespace kestrune::gpu
