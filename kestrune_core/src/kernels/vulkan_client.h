// The kernel runtime's client for a Vulkan device (the "wgpu" runtime): buffers in host-visible
// memory, kernels from committed SPIR-V whose compile-time values become specialization
// constants, one pipeline per kernel identity, and synchronous dispatches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "kestrune_core/src/gpu/vulkan.h"
#include "kestrune_core/src/kernels/runtime.h"

namespace kestrune::kernels {

// The SPIR-V words of a kernel module ("silu"), or an empty span when there is none.
using SpirvLookup = std::function<std::span<const std::uint32_t>(std::string_view module)>;

// The product's embedded modules: silu, rmsnorm, rope_gpu and softmax (flash attention and the
// matrix product run on CUDA only).
std::span<const std::uint32_t> embedded_spirv(std::string_view module);

class VulkanKernelClient final : public KernelClient {
public:
    // A client of its own on the default adapter; the engine uses wgpu_client() instead.
    static Result<std::unique_ptr<VulkanKernelClient>, std::string> create(SpirvLookup modules = embedded_spirv);

    KernelRuntime runtime() const override { return KernelRuntime::Wgpu; }
    Result<std::unique_ptr<KernelBuffer>, std::string> create(std::span<const float> values) override;
    Result<std::unique_ptr<KernelBuffer>, std::string> empty(std::uint64_t bytes) override;
    Status<std::string> execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                std::span<const std::uint32_t> scalars) override;
    Result<std::vector<float>, std::string> read(const KernelBuffer& buffer) override;
    std::size_t compilations() const override;
    std::uint32_t max_workgroups_y() const override { return ctx_->limits().max_workgroup_count[1]; }

    const gpu::VulkanContext& context() const { return *ctx_; }

private:
    VulkanKernelClient(std::shared_ptr<const gpu::VulkanContext> ctx, std::unique_ptr<gpu::VulkanDispatcher> dispatcher,
                       SpirvLookup modules);
    Result<const gpu::VulkanPipeline*, std::string> variant(const KernelTask& task);

    mutable std::mutex lock_;
    std::shared_ptr<const gpu::VulkanContext> ctx_;
    std::unique_ptr<gpu::VulkanDispatcher> dispatcher_;
    SpirvLookup modules_;
    CompileCache<gpu::VulkanPipeline> cache_;
};

// The process's one client of the default Vulkan adapter, made at the first call and proven by one
// small trial launch. A failure is remembered: the drivers a process sees do not change while it
// runs.
Result<std::shared_ptr<KernelClient>, std::string> wgpu_client();

}  // namespace kestrune::kernels
