/*
 * The Vulkan client. Its buffers are host-mapped memory reached through data(), so create and
 * empty fill them with memcpy or memset, and read copies straight out. execute checks the task
 * with checked_lengths and resolves aliases to their input's buffer. It builds push constants from
 * the lengths and scalars, then takes the lock, gets or builds a pipeline through the
 * CompileCache, and dispatches. Every failure from the Vulkan layer passes through named, which
 * adds the "wgpu: " prefix once. wgpu_client builds the process's shared client and hands it out
 * only after trial_launch succeeds.
 */
#include "kestrune_core/src/kernels/vulkan_client.h"

#include <cstring>

#include "common/never_destroyed.h"

namespace kestrune::kernels {

namespace {

// Wraps a VulkanBuffer so that own_buffer can recover it with dynamic_cast when a generic
// KernelBuffer comes back in.
class VulkanKernelBuffer final : public KernelBuffer {
public:
    explicit VulkanKernelBuffer(gpu::VulkanBuffer buffer) : buffer_(std::move(buffer)) {}
    std::uint64_t bytes() const override { return buffer_.size(); }
    const gpu::VulkanBuffer& buffer() const { return buffer_; }

private:
    gpu::VulkanBuffer buffer_;
};

// A failure of the Vulkan layer as this client reports it, for results and statuses alike.
std::string wgpu_error(std::string_view what) { return runtime_error(KernelRuntime::Wgpu, what); }
// Both overloads prefix only the error text; a success passes through unchanged.
template <class T>
Result<T, std::string> named(Result<T, std::string> made) {
    if (!made) return err(wgpu_error(made.error()));
    return std::move(made).value();
}
Status<std::string> named(Status<std::string> done) {
    if (!done) return err(wgpu_error(done.error()));
    return {};
}

}  // namespace

VulkanKernelClient::VulkanKernelClient(std::shared_ptr<const gpu::VulkanContext> ctx,
                                       std::unique_ptr<gpu::VulkanDispatcher> dispatcher, SpirvLookup modules)
    : ctx_(std::move(ctx)), dispatcher_(std::move(dispatcher)), modules_(std::move(modules)) {}

// Opens the default adapter and builds a dispatcher on that same context before the private
// constructor joins them.
Result<std::unique_ptr<VulkanKernelClient>, std::string> VulkanKernelClient::create(SpirvLookup modules) {
    KESTRUNE_TRY_ASSIGN(auto ctx, named(gpu::VulkanContext::open_default_adapter()));
    KESTRUNE_TRY_ASSIGN(auto dispatcher, named(gpu::VulkanDispatcher::create(ctx)));
    return std::unique_ptr<VulkanKernelClient>(
        new VulkanKernelClient(std::move(ctx), std::move(dispatcher), std::move(modules)));
}

Result<std::unique_ptr<KernelBuffer>, std::string> VulkanKernelClient::create(std::span<const float> values) {
    std::lock_guard guard(lock_);
    KESTRUNE_TRY_ASSIGN(auto buffer, named(gpu::VulkanBuffer::create(ctx_, values.size_bytes())));
    // An empty span gives a zero-byte buffer, and the copy is skipped because memcpy must not
    // receive a null pointer even for zero bytes.
    if (!values.empty()) std::memcpy(buffer.data(), values.data(), values.size_bytes());
    return std::unique_ptr<KernelBuffer>(std::make_unique<VulkanKernelBuffer>(std::move(buffer)));
}

Result<std::unique_ptr<KernelBuffer>, std::string> VulkanKernelClient::empty(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    KESTRUNE_TRY_ASSIGN(auto buffer, named(gpu::VulkanBuffer::create(ctx_, bytes)));
    // Fresh outputs start as zeros, so elements a kernel leaves unwritten are never stale memory.
    std::memset(buffer.data(), 0, static_cast<std::size_t>(bytes));
    return std::unique_ptr<KernelBuffer>(std::make_unique<VulkanKernelBuffer>(std::move(buffer)));
}

Result<std::vector<float>, std::string> VulkanKernelClient::read(const KernelBuffer& buffer) {
    std::lock_guard guard(lock_);
    // A buffer made by another client kind, or a null one, fails here with the runtime's message.
    KESTRUNE_TRY_ASSIGN(const auto* vb, own_buffer<VulkanKernelBuffer>(KernelRuntime::Wgpu, &buffer));
    // Dispatches complete before execute returns, so the mapping already holds every result.
    std::vector<float> values(static_cast<std::size_t>(vb->bytes() / 4));
    if (!values.empty()) std::memcpy(values.data(), vb->buffer().data(), values.size() * 4);
    return values;
}

std::size_t VulkanKernelClient::compilations() const {
    std::lock_guard guard(lock_);
    return cache_.compilations();
}

// Reached only from execute with lock_ held. The lambda runs only when the identity is not cached
// yet, so the SPIR-V lookup and the limit checks happen once per identity. A failed build stores
// nothing, so a later call tries again.
Result<const gpu::VulkanPipeline*, std::string> VulkanKernelClient::variant(const KernelTask& task) {
    return cache_.get(task.identity(), [&]() -> Result<std::unique_ptr<gpu::VulkanPipeline>, std::string> {
        const auto& d = declaration(task.kernel);
        const auto spirv = modules_(d.module);
        if (spirv.empty()) return err(wgpu_error("no SPIR-V for the kernel module " + std::string(d.module)));
        const auto& limits = ctx_->limits();
        const Dim3 wg = task.workgroup_size;
        // The product is taken in 64 bits, so 65536 x 65536 x 1 cannot wrap to 0 and slip under
        // the invocation limit.
        const std::uint64_t invocations = std::uint64_t{wg.x} * wg.y * wg.z;
        if (wg.x == 0 || wg.y == 0 || wg.z == 0 || wg.x > limits.max_workgroup_size[0] ||
            wg.y > limits.max_workgroup_size[1] || wg.z > limits.max_workgroup_size[2] ||
            invocations > limits.max_workgroup_invocations) {
            return err(wgpu_error("workgroup size " + std::to_string(wg.x) + " x " + std::to_string(wg.y) + " x " +
                                  std::to_string(wg.z) + " is not allowed on this device"));
        }
        KESTRUNE_TRY_ASSIGN(const std::vector<std::uint32_t> values, compiled_values(task.kernel, task.values));
        // The specialization constants are the three workgroup sizes first, then the compiled
        // values in declaration order.
        std::vector<std::uint32_t> constants = {wg.x, wg.y, wg.z};
        constants.insert(constants.end(), values.begin(), values.end());
        const std::uint32_t tensors = d.inputs + 1;
        // Sized to match the push vector that execute builds: one word per tensor length, one per
        // scalar, and the spare word. With 2 inputs and 1 scalar that is 3 + 1 + 1 = 5 words, or
        // 20 bytes.
        const std::uint32_t push_bytes = 4 * (tensors + d.scalars + 1);
        return named(gpu::VulkanPipeline::create(ctx_, spirv, task.entry, tensors, push_bytes, constants));
    });
}

Status<std::string> VulkanKernelClient::execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                                std::span<const std::uint32_t> scalars) {
    // A task built for CUDA is refused before any other check.
    if (task.runtime != KernelRuntime::Wgpu) return err(wgpu_error("the task is for another runtime"));
    KESTRUNE_TRY_ASSIGN(const std::vector<std::uint32_t> lengths, checked_lengths(task, tensors, scalars));
    std::vector<gpu::BufferBinding> bindings;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // checked_lengths has already limited an alias to the output pointing at an input, so the
        // index is in range. Each binding covers only the checked length times 4 bytes.
        const TensorArg& t = tensors[i].alias ? tensors[*tensors[i].alias] : tensors[i];
        KESTRUNE_TRY_ASSIGN(const auto* vb, own_buffer<VulkanKernelBuffer>(KernelRuntime::Wgpu, t.buffer));
        bindings.push_back({&vb->buffer(), std::uint64_t{lengths[i]} * 4});
    }
    // Push constants: each tensor's checked length, then the scalars and one spare word.
    std::vector<std::uint32_t> push = lengths;
    push.insert(push.end(), scalars.begin(), scalars.end());
    // The spare word makes the push data exactly the push_bytes the pipeline was created with.
    push.push_back(0);

    // The checks and the argument building above run without the lock; only the cache and the
    // dispatcher are touched under it.
    std::lock_guard guard(lock_);
    KESTRUNE_TRY_ASSIGN(const gpu::VulkanPipeline* pipeline, variant(task));
    return named(dispatcher_->dispatch(*pipeline, bindings, push, count));
}

Result<std::shared_ptr<KernelClient>, std::string> wgpu_client() {
    // Released at exit like any static: the context waits for its device, destroys it and the
    // instance, then closes the loader.
    static ProcessOnce<Result<std::shared_ptr<KernelClient>, std::string>> client(OnFailure::Keep);
    return client.get([]() -> Result<std::shared_ptr<KernelClient>, std::string> {
        KESTRUNE_TRY_ASSIGN(std::shared_ptr<KernelClient> made, VulkanKernelClient::create());
        // A client whose trial launch fails is dropped, and its error becomes the result.
        KESTRUNE_TRY(trial_launch(*made));
        return made;
    });
}

}  // namespace kestrune::kernels
