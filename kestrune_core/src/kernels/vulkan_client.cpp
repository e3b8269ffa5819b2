#include "kestrune_core/src/kernels/vulkan_client.h"

#include <cstring>

#include "common/never_destroyed.h"

namespace kestrune::kernels {

namespace {

class VulkanDeviceBuffer final : public DeviceBuffer {
public:
    explicit VulkanDeviceBuffer(gpu::VulkanBuffer buffer) : buffer_(std::move(buffer)) {}
    std::uint64_t bytes() const override { return buffer_.size(); }
    const gpu::VulkanBuffer& buffer() const { return buffer_; }

private:
    gpu::VulkanBuffer buffer_;
};

const VulkanDeviceBuffer* as_vulkan(const DeviceBuffer* buffer) { return dynamic_cast<const VulkanDeviceBuffer*>(buffer); }

}  // namespace

VulkanKernelClient::VulkanKernelClient(std::shared_ptr<const gpu::VulkanContext> ctx,
                                       std::unique_ptr<gpu::VulkanDispatcher> dispatcher, SpirvLookup modules)
    : ctx_(std::move(ctx)), dispatcher_(std::move(dispatcher)), modules_(std::move(modules)) {}

Result<std::unique_ptr<VulkanKernelClient>, std::string> VulkanKernelClient::create(SpirvLookup modules) {
    auto ctx = gpu::VulkanContext::open_default_adapter();
    if (!ctx) return err(std::move(ctx).error());
    auto dispatcher = gpu::VulkanDispatcher::create(*ctx);
    if (!dispatcher) return err(std::move(dispatcher).error());
    return std::unique_ptr<VulkanKernelClient>(
        new VulkanKernelClient(std::move(ctx).value(), std::move(dispatcher).value(), std::move(modules)));
}

Result<std::unique_ptr<DeviceBuffer>, std::string> VulkanKernelClient::create(std::span<const float> values) {
    std::lock_guard guard(lock_);
    auto buffer = gpu::VulkanBuffer::create(ctx_, values.size_bytes());
    if (!buffer) return err(std::move(buffer).error());
    if (!values.empty()) std::memcpy(buffer->data(), values.data(), values.size_bytes());
    return std::unique_ptr<DeviceBuffer>(std::make_unique<VulkanDeviceBuffer>(std::move(buffer).value()));
}

Result<std::unique_ptr<DeviceBuffer>, std::string> VulkanKernelClient::empty(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    auto buffer = gpu::VulkanBuffer::create(ctx_, bytes);
    if (!buffer) return err(std::move(buffer).error());
    // Fresh outputs start as zeros, so elements a kernel leaves unwritten are never stale memory.
    std::memset(buffer->data(), 0, static_cast<std::size_t>(bytes));
    return std::unique_ptr<DeviceBuffer>(std::make_unique<VulkanDeviceBuffer>(std::move(buffer).value()));
}

Result<std::vector<float>, std::string> VulkanKernelClient::read(const DeviceBuffer& buffer) {
    std::lock_guard guard(lock_);
    const auto* vb = as_vulkan(&buffer);
    if (!vb) return err(std::string("wgpu: the buffer belongs to another runtime"));
    // Dispatches complete before execute returns, so the mapping already holds every result.
    std::vector<float> values(static_cast<std::size_t>(vb->bytes() / 4));
    if (!values.empty()) std::memcpy(values.data(), vb->buffer().data(), values.size() * 4);
    return values;
}

std::size_t VulkanKernelClient::compilations() const {
    std::lock_guard guard(lock_);
    return cache_.compilations();
}

Result<const gpu::VulkanPipeline*, std::string> VulkanKernelClient::variant(const KernelTask& task) {
    KernelIdentity identity = task.identity();
    identity.mode = ExecutionMode::Checked;
    return cache_.get(identity, [&]() -> Result<std::unique_ptr<gpu::VulkanPipeline>, std::string> {
        const auto& d = declaration(task.kernel);
        const auto spirv = modules_(d.module);
        if (spirv.empty()) return err("wgpu: no SPIR-V for the kernel module " + std::string(d.module));
        const auto& limits = ctx_->limits();
        const Dim3 wg = task.workgroup_size;
        const std::uint64_t invocations = std::uint64_t{wg.x} * wg.y * wg.z;
        if (wg.x == 0 || wg.y == 0 || wg.z == 0 || wg.x > limits.max_workgroup_size[0] ||
            wg.y > limits.max_workgroup_size[1] || wg.z > limits.max_workgroup_size[2] ||
            invocations > limits.max_workgroup_invocations) {
            return err("wgpu: workgroup size " + std::to_string(wg.x) + " x " + std::to_string(wg.y) + " x " +
                       std::to_string(wg.z) + " is not allowed on this device");
        }
        auto values = compiled_values(task.kernel, task.values);
        if (!values) return err(std::move(values).error());
        std::vector<std::uint32_t> constants = {wg.x, wg.y, wg.z};
        constants.insert(constants.end(), values->begin(), values->end());
        const std::uint32_t tensors = d.inputs + 1;
        const std::uint32_t push_bytes = 4 * (tensors + d.scalars + 1);
        return gpu::VulkanPipeline::create(ctx_, spirv, task.entry, tensors, push_bytes, constants);
    });
}

Status<std::string> VulkanKernelClient::execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                                std::span<const std::uint32_t> scalars) {
    if (task.runtime != KernelRuntime::Wgpu) return err(std::string("wgpu: the task is for another runtime"));
    auto lengths = checked_lengths(task, tensors, scalars);
    if (!lengths) return err(std::move(lengths).error());
    std::vector<gpu::BufferBinding> bindings;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const TensorArg& t = tensors[i].alias ? tensors[*tensors[i].alias] : tensors[i];
        const auto* vb = as_vulkan(t.buffer);
        if (!vb) return err(std::string("wgpu: the buffer belongs to another runtime"));
        bindings.push_back({&vb->buffer(), std::uint64_t{(*lengths)[i]} * 4});
    }
    // Push constants: each tensor's checked length, then the scalars and one spare word.
    std::vector<std::uint32_t> push = *lengths;
    push.insert(push.end(), scalars.begin(), scalars.end());
    push.push_back(0);

    std::lock_guard guard(lock_);
    auto pipeline = variant(task);
    if (!pipeline) return err(std::move(pipeline).error());
    return dispatcher_->dispatch(**pipeline, bindings, push, count);
}

Result<std::shared_ptr<KernelClient>, std::string> wgpu_client() {
    // Released at exit like any static: the context waits for its device, destroys it and the
    // instance, then closes the loader.
    static ProcessOnce<Result<std::shared_ptr<KernelClient>, std::string>> client(OnFailure::Keep);
    return client.get([]() -> Result<std::shared_ptr<KernelClient>, std::string> {
        auto made = VulkanKernelClient::create();
        if (!made) return err(std::move(made).error());
        if (auto ok = trial_launch(**made); !ok) return err(ok.error());
        return std::shared_ptr<KernelClient>(std::move(made).value());
    });
}

}  // namespace kestrune::kernels
