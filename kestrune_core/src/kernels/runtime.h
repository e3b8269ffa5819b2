// The GPU kernel runtime: kernel tasks and their identities, the compile-once cache, device
// buffers, and the client of one device through which every upload, allocation, launch and read
// goes. A client serialises its calls with one lock taken per call; work runs in submission order
// and a read sees all work submitted before it.
//
// Failures travel as values in three layers. The device layer (gpu/) says what failed, with the
// driver's code where there is one, and never which runtime it serves. A client names its runtime
// once, through runtime_error() ("cuda: ...", "wgpu: ..."); the loader's refusal of the driver or
// compiler library already names that library and passes as it stands, as do the runtime's own
// checks of a task (checked_lengths). A compute backend turns the client's text into a CallError.
// Everything else passes a failure up unchanged, through KESTRUNE_TRY.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kestrune_core/src/gpu/dim3.h"
#include "kestrune_core/src/kernels/declarations.h"

namespace kestrune::kernels {

using gpu::Dim3;

// "cuda" or "wgpu".
std::string_view runtime_name(KernelRuntime runtime);
// A failure of the device layer as the client reports it: "{runtime}: {what}".
std::string runtime_error(KernelRuntime runtime, std::string_view what);

// What a tensor parameter contributes to the identity: the input it aliases, if any. Every
// tensor is read and written one element per access.
struct TensorCompileArg {
    std::optional<std::uint32_t> alias;
    auto operator<=>(const TensorCompileArg&) const = default;
};

// A compiled variant's key. Workgroup counts, buffers and scalar values are not part of it. Every
// variant runs bounds-checked: reads past a tensor's length give 0, writes there are skipped.
struct KernelIdentity {
    Kernel kernel = Kernel::SiluMul;
    KernelRuntime runtime = KernelRuntime::Wgpu;
    Dim3 workgroup_size;
    std::vector<TensorCompileArg> tensors;  // inputs, then the output
    std::vector<std::uint32_t> values;      // compile-time values in declaration order
    auto operator<=>(const KernelIdentity&) const = default;
};

// One launch's kernel: launch settings (workgroup size, entry name), a compile argument per
// tensor parameter and the compile-time values.
struct KernelTask {
    Kernel kernel = Kernel::SiluMul;
    KernelRuntime runtime = KernelRuntime::Wgpu;
    Dim3 workgroup_size;
    std::string entry;
    std::vector<TensorCompileArg> tensors;
    std::vector<std::uint32_t> values;

    KernelIdentity identity() const;
    std::string name() const { return task_name(kernel, runtime); }
};

// A buffer on a client's device that kernels read and write, released when dropped. Each client
// has its own kind, over its device layer's memory (gpu::cuda::DeviceBuffer, gpu::VulkanBuffer).
class KernelBuffer {
public:
    virtual ~KernelBuffer() = default;
    virtual std::uint64_t bytes() const = 0;
};

// The client's own buffer type behind `buffer`, or "{runtime}: the buffer belongs to another
// runtime" (a null buffer included).
template <class Own>
Result<const Own*, std::string> own_buffer(KernelRuntime runtime, const KernelBuffer* buffer) {
    if (const auto* own = dynamic_cast<const Own*>(buffer)) return own;
    return err(runtime_error(runtime, "the buffer belongs to another runtime"));
}

// What a launch passes for one tensor parameter: a buffer with its shape and strides (elements),
// or an alias naming an input position.
struct TensorArg {
    const KernelBuffer* buffer = nullptr;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    std::optional<std::uint32_t> alias;

    // Element count the shape declares (saturating at UINT64_MAX).
    std::uint64_t declared_elements() const;
};

// A contiguous row-major tensor argument.
TensorArg contiguous(const KernelBuffer& buffer, std::vector<std::uint64_t> shape);

// The runtime client of one device. Every call takes the client's lock for its own duration.
class KernelClient {
public:
    virtual ~KernelClient() = default;
    virtual KernelRuntime runtime() const = 0;
    // A device buffer holding a copy of `values`.
    virtual Result<std::unique_ptr<KernelBuffer>, std::string> create(std::span<const float> values) = 0;
    // A zero-filled device buffer of `bytes` bytes.
    virtual Result<std::unique_ptr<KernelBuffer>, std::string> empty(std::uint64_t bytes) = 0;
    // Compiles the task's identity on first use, then runs it over `count` workgroups.
    virtual Status<std::string> execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                        std::span<const std::uint32_t> scalars) = 0;
    // Waits for the work submitted so far and returns the buffer's values.
    virtual Result<std::vector<float>, std::string> read(const KernelBuffer& buffer) = 0;
    // How many variants this client has compiled (each identity once).
    virtual std::size_t compilations() const = 0;
    // The most workgroups one launch may have in y; the device refuses a larger count.
    virtual std::uint32_t max_workgroups_y() const = 0;
};

// The launch steps every kernel shares: the entry name from the kernel and f32, the compile
// arguments from the tensor arguments, then execution on the client.
Status<std::string> launch_kernel(KernelClient& client, Kernel kernel, Dim3 count, Dim3 workgroup_size,
                                  std::span<const TensorArg> tensors, std::span<const std::uint32_t> scalars,
                                  std::span<const std::uint32_t> values);

// The checks every client makes before compiling or running a task: the parameter counts of the
// declaration, an alias that names an input ("No input found at position {}"), and counts below
// 2^31 ("count out of range for {kernel}: {value}"). Returns each
// tensor's checked length: the smaller of its declared and its real element count.
Result<std::vector<std::uint32_t>, std::string> checked_lengths(const KernelTask& task,
                                                                std::span<const TensorArg> tensors,
                                                                std::span<const std::uint32_t> scalars);

// A device that enumerates but cannot compile or run a kernel must not be taken: a client's
// creation ends with one small launch of silu_mul_kernel whose result is checked (silu(1) * 2).
Status<std::string> trial_launch(KernelClient& client);

// A map from identity to compiled variant that counts its compilations.
template <class Variant>
class CompileCache {
public:
    template <class Compile>
    Result<const Variant*, std::string> get(const KernelIdentity& identity, Compile&& compile) {
        if (auto it = variants_.find(identity); it != variants_.end()) return it->second.get();
        KESTRUNE_TRY_ASSIGN(std::unique_ptr<Variant> made, compile());
        ++compilations_;
        const Variant* v = made.get();
        variants_.emplace(identity, std::move(made));
        return v;
    }
    std::size_t compilations() const { return compilations_; }

private:
    std::map<KernelIdentity, std::unique_ptr<Variant>> variants_;
    std::size_t compilations_ = 0;
};

}  // namespace kestrune::kernels
