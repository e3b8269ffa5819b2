/*
 * Runs portable kernels on one CUDA device. The static create reads the compute capability and the
 * grid limit and picks a CompileTarget. Buffers are uploaded or zero-allocated through the device,
 * padded to one word when empty, and read back as floats. execute resolves aliases to device
 * addresses and packs the argument block; then, under lock_, it gets the task's variant from
 * cache_ (compiled by NVRTC and loaded on the first miss) and launches it. cuda_client builds one
 * such client per ordinal for the process.
 */
#include "kestrune_core/src/kernels/cuda_client.h"

#include <algorithm>
#include <cstring>

#include "common/never_destroyed.h"
#include "kestrune_core/src/gpu/device_buffer.h"
#include "kestrune_core/src/kernels/cuda_source.h"

namespace kestrune::kernels {

namespace {

using gpu::cuda::CudaDevice;
using gpu::cuda::DriverError;

// The KernelBuffer this client hands out; read and execute get it back through
// own_buffer<CudaKernelBuffer> to reach its device address.
class CudaKernelBuffer final : public KernelBuffer {
public:
    CudaKernelBuffer(gpu::cuda::DeviceBuffer buffer, std::uint64_t bytes) : buffer_(std::move(buffer)), bytes_(bytes) {}
    std::uint64_t bytes() const override { return bytes_; }
    gpu::cuda::CuDevicePtr address() const { return buffer_.address(); }

private:
    gpu::cuda::DeviceBuffer buffer_;
    std::uint64_t bytes_;  // as asked for; an empty buffer still holds one word of device memory
};

// A driver failure as this client reports it, for results and statuses alike.
std::string cuda_error(const DriverError& e) { return runtime_error(KernelRuntime::Cuda, e.text); }
// Keeps a success as it is and turns a driver failure into this runtime's error text.
template <class T>
Result<T, std::string> named(Result<T, DriverError> made) {
    if (!made) return err(cuda_error(made.error()));
    return std::move(made).value();
}
Status<std::string> named(Status<DriverError> done) {
    if (!done) return err(cuda_error(done.error()));
    return {};
}

// The driver refuses zero-byte allocations, so an empty tensor gets one word nobody reads.
std::size_t allocation_bytes(std::uint64_t bytes) { return bytes == 0 ? 4 : static_cast<std::size_t>(bytes); }

// The device's compute capability as major * 10 + minor.
Result<int, std::string> architecture_of(const CudaDevice& device) {
    using gpu::cuda::DeviceAttribute;
    KESTRUNE_TRY_ASSIGN(const int major, named(device.attribute(DeviceAttribute::ComputeCapabilityMajor)));
    KESTRUNE_TRY_ASSIGN(const int minor, named(device.attribute(DeviceAttribute::ComputeCapabilityMinor)));
    return major * 10 + minor;
}

}  // namespace

// Device 89 with NVRTC knowing {75, 80, 86, 89} and CUBIN output gives "sm_89" as CUBIN. Device 90
// with {80, 86, 89} keeps 89 in the loop, so the target is "compute_89" as PTX. Device 70 with
// {75, 80} has no architecture at or below 70, so newest_run stays -1 and the target is
// "compute_70".
CompileTarget compile_target(int device_arch, const std::optional<std::vector<int>>& known, bool cubin_output) {
    using Output = gpu::nvrtc::Nvrtc::Output;
    const std::string own = std::to_string(device_arch);
    if (!known) return {"compute_" + own, Output::Ptx};
    // CUBIN is chosen only when the device's exact architecture is in the list.
    if (cubin_output && std::find(known->begin(), known->end(), device_arch) != known->end()) {
        return {"sm_" + own, Output::Cubin};
    }
    int newest_run = -1;  // PTX of an older architecture runs on a newer device
    for (const int arch : *known) {
        if (arch <= device_arch && arch > newest_run) newest_run = arch;
    }
    return {"compute_" + (newest_run < 0 ? own : std::to_string(newest_run)), Output::Ptx};
}

std::vector<std::string> nvrtc_options(const std::string& architecture) {
    // Products are not fused into multiply-adds, so the device rounds as the kernels are written.
    return {"--gpu-architecture=" + architecture, "--fmad=false", "--std=c++17"};
}

Result<std::unique_ptr<CudaKernelClient>, std::string> CudaKernelClient::create(
    std::shared_ptr<CudaDevice> device, std::shared_ptr<const gpu::nvrtc::Nvrtc> nvrtc) {
    KESTRUNE_TRY_ASSIGN(const int architecture, architecture_of(*device));
    KESTRUNE_TRY_ASSIGN(const int max_grid_y, named(device->attribute(gpu::cuda::DeviceAttribute::MaxGridDimY)));
    // A non-positive limit is refused, so max_workgroups_y() is at least 1 and the cast to
    // unsigned never sees a negative value.
    if (max_grid_y < 1) {
        return err(runtime_error(KernelRuntime::Cuda,
                                 "the device allows " + std::to_string(max_grid_y) + " blocks in grid y"));
    }
    CompileTarget target = compile_target(architecture, nvrtc->supported_architectures(), nvrtc->has_cubin_output());
    return std::unique_ptr<CudaKernelClient>(new CudaKernelClient(std::move(device), std::move(nvrtc), std::move(target),
                                                                  static_cast<std::uint32_t>(max_grid_y)));
}

Result<std::unique_ptr<KernelBuffer>, std::string> CudaKernelClient::create(std::span<const float> values) {
    std::lock_guard guard(lock_);
    // The staging copy always has at least one word. The memcpy is skipped for empty input, whose
    // data() need not point anywhere.
    std::vector<std::byte> bytes(allocation_bytes(values.size_bytes()));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size_bytes());
    KESTRUNE_TRY_ASSIGN(auto buffer, named(device_->upload(bytes)));
    // The buffer records the requested size, not the padded one, so reading back an empty tensor
    // yields no floats.
    return std::unique_ptr<KernelBuffer>(std::make_unique<CudaKernelBuffer>(std::move(buffer), values.size_bytes()));
}

Result<std::unique_ptr<KernelBuffer>, std::string> CudaKernelClient::empty(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    // Fresh outputs start as zeros, so elements a kernel leaves unwritten are never stale memory.
    KESTRUNE_TRY_ASSIGN(auto buffer, named(device_->alloc_zeroed(allocation_bytes(bytes))));
    return std::unique_ptr<KernelBuffer>(std::make_unique<CudaKernelBuffer>(std::move(buffer), bytes));
}

Result<std::vector<float>, std::string> CudaKernelClient::read(const KernelBuffer& buffer) {
    std::lock_guard guard(lock_);
    KESTRUNE_TRY_ASSIGN(const auto* cb, own_buffer<CudaKernelBuffer>(KernelRuntime::Cuda, &buffer));
    // Four bytes per float. A zero-byte buffer returns at once and never downloads its placeholder
    // word.
    std::vector<float> values(static_cast<std::size_t>(cb->bytes() / 4));
    if (values.empty()) return values;
    KESTRUNE_TRY(named(device_->download(cb->address(), std::as_writable_bytes(std::span(values)))));
    return values;
}

std::size_t CudaKernelClient::compilations() const {
    std::lock_guard guard(lock_);
    return cache_.compilations();
}

// Needs lock_ held, which execute takes, because cache_ and the compilation count used in module
// names are shared by every caller.
Result<const CudaVariant*, std::string> CudaKernelClient::variant(const KernelTask& task) {
    return cache_.get(task.identity(), [&]() -> Result<std::unique_ptr<CudaVariant>, std::string> {
        KESTRUNE_TRY_ASSIGN(const std::string source, cuda_source(task));
        // The name carries the number of compilations so far, so each variant's module is named
        // apart from the ones before it.
        const std::string module = "kr_variant_" + std::to_string(cache_.compilations());
        auto image = nvrtc_->compile(source, module + ".cu", nvrtc_options(target_.architecture), target_.output);
        if (!image) return err(runtime_error(KernelRuntime::Cuda, image.error()));
        const std::string_view entries[] = {task.entry};
        // The module is loaded with its one entry listed, and that entry is then looked up by
        // name; a missing entry fails the variant.
        KESTRUNE_TRY(named(device_->load_module(module, *image, entries)));
        auto function = device_->function(module, task.entry);
        if (!function) return err(runtime_error(KernelRuntime::Cuda, "no entry " + task.entry + " in " + module));
        // shared_bytes records flash attention's (head_dim + 4) * 4 bytes, for example 528 for
        // head_dim 128.
        return std::make_unique<CudaVariant>(CudaVariant{module, *function, declared_shared_bytes(task)});
    });
}

Status<std::string> CudaKernelClient::execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                              std::span<const std::uint32_t> scalars) {
    // Refused before any lookup, so a task for another runtime never reaches NVRTC or the device.
    if (task.runtime != KernelRuntime::Cuda) {
        return err(runtime_error(KernelRuntime::Cuda, "the task is for another runtime"));
    }
    KESTRUNE_TRY_ASSIGN(const std::vector<std::uint32_t> lengths, checked_lengths(task, tensors, scalars));
    std::vector<std::uint64_t> pointers;
    for (const auto& tensor : tensors) {
        // An aliased argument takes the buffer of the argument its alias indexes, so both pass the
        // same device address.
        const TensorArg& t = tensor.alias ? tensors[*tensor.alias] : tensor;
        KESTRUNE_TRY_ASSIGN(const auto* cb, own_buffer<CudaKernelBuffer>(KernelRuntime::Cuda, t.buffer));
        pointers.push_back(cb->address());
    }
    // The entry's one parameter is this argument block, passed by value: it is the whole buffer.
    const std::vector<std::byte> arguments = kernel_arguments(pointers, lengths, scalars);

    // The argument block is built outside the lock; only compiling, caching and launching are
    // serialized.
    std::lock_guard guard(lock_);
    KESTRUNE_TRY_ASSIGN(const CudaVariant* compiled, variant(task));
    // Shared arrays are declared statically in the source, so the launch asks for no dynamic ones.
    return named(device_->launch(compiled->function, count, task.workgroup_size, 0, arguments));
}

Result<std::shared_ptr<KernelClient>, std::string> cuda_client(int ordinal) {
    static NeverDestroyed<ProcessOnce<Result<std::shared_ptr<KernelClient>, std::string>, int>> clients(
        OnFailure::Keep);
    // Keyed by ordinal, so devices 0 and 1 get separate clients.
    return clients->get(ordinal, [&]() -> Result<std::shared_ptr<KernelClient>, std::string> {
        KESTRUNE_TRY_ASSIGN(auto driver, gpu::cuda::CudaDriver::process());
        // The driver is initialised before any device is opened.
        KESTRUNE_TRY(named(driver->check(driver->api().init(0))));
        KESTRUNE_TRY_ASSIGN(auto device, named(CudaDevice::open(std::move(driver), ordinal)));
        KESTRUNE_TRY_ASSIGN(auto nvrtc, gpu::nvrtc::Nvrtc::process());
        KESTRUNE_TRY_ASSIGN(std::shared_ptr<KernelClient> client,
                            CudaKernelClient::create(std::move(device), std::move(nvrtc)));
        // A failing trial returns its error, and that error becomes the ordinal's kept result.
        KESTRUNE_TRY(trial_launch(*client));
        return client;
    });
}

}  // namespace kestrune::kernels
