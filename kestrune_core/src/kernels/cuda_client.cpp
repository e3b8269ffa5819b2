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

class CudaDeviceBuffer final : public DeviceBuffer {
public:
    CudaDeviceBuffer(gpu::cuda::DeviceBuffer buffer, std::uint64_t bytes) : buffer_(std::move(buffer)), bytes_(bytes) {}
    std::uint64_t bytes() const override { return bytes_; }
    gpu::cuda::CuDevicePtr address() const { return buffer_.address(); }

private:
    gpu::cuda::DeviceBuffer buffer_;
    std::uint64_t bytes_;  // as asked for; an empty buffer still holds one word of device memory
};

const CudaDeviceBuffer* as_cuda(const DeviceBuffer* buffer) { return dynamic_cast<const CudaDeviceBuffer*>(buffer); }

std::string cuda_error(const DriverError& e) { return "cuda: " + e.text; }

// The driver refuses zero-byte allocations, so an empty tensor gets one word nobody reads.
std::size_t allocation_bytes(std::uint64_t bytes) { return bytes == 0 ? 4 : static_cast<std::size_t>(bytes); }

// The device's compute capability as major * 10 + minor.
Result<int, std::string> architecture_of(const CudaDevice& device) {
    int major = 0;
    int minor = 0;
    const auto& api = device.driver().api();
    using gpu::cuda::DeviceAttribute;
    if (auto ok = device.driver().check(
            api.device_get_attribute(&major, DeviceAttribute::ComputeCapabilityMajor, device.handle()));
        !ok) {
        return err(cuda_error(ok.error()));
    }
    if (auto ok = device.driver().check(
            api.device_get_attribute(&minor, DeviceAttribute::ComputeCapabilityMinor, device.handle()));
        !ok) {
        return err(cuda_error(ok.error()));
    }
    return major * 10 + minor;
}

}  // namespace

CompileTarget compile_target(int device_arch, const std::optional<std::vector<int>>& known, bool cubin_output) {
    using Output = gpu::nvrtc::Nvrtc::Output;
    const std::string own = std::to_string(device_arch);
    if (!known) return {"compute_" + own, Output::Ptx};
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
    auto architecture = architecture_of(*device);
    if (!architecture) return err(std::move(architecture).error());
    auto max_grid_y = device->attribute(gpu::cuda::DeviceAttribute::MaxGridDimY);
    if (!max_grid_y) return err(cuda_error(max_grid_y.error()));
    if (*max_grid_y < 1) return err("cuda: the device allows " + std::to_string(*max_grid_y) + " blocks in grid y");
    CompileTarget target = compile_target(*architecture, nvrtc->supported_architectures(), nvrtc->has_cubin_output());
    return std::unique_ptr<CudaKernelClient>(new CudaKernelClient(std::move(device), std::move(nvrtc), std::move(target),
                                                                  static_cast<std::uint32_t>(*max_grid_y)));
}

Result<std::unique_ptr<DeviceBuffer>, std::string> CudaKernelClient::create(std::span<const float> values) {
    std::lock_guard guard(lock_);
    std::vector<std::byte> bytes(allocation_bytes(values.size_bytes()));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size_bytes());
    auto buffer = device_->upload(bytes);
    if (!buffer) return err(cuda_error(buffer.error()));
    return std::unique_ptr<DeviceBuffer>(
        std::make_unique<CudaDeviceBuffer>(std::move(buffer).value(), values.size_bytes()));
}

Result<std::unique_ptr<DeviceBuffer>, std::string> CudaKernelClient::empty(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    // Fresh outputs start as zeros, so elements a kernel leaves unwritten are never stale memory.
    auto buffer = device_->alloc_zeroed(allocation_bytes(bytes));
    if (!buffer) return err(cuda_error(buffer.error()));
    return std::unique_ptr<DeviceBuffer>(std::make_unique<CudaDeviceBuffer>(std::move(buffer).value(), bytes));
}

Result<std::vector<float>, std::string> CudaKernelClient::read(const DeviceBuffer& buffer) {
    std::lock_guard guard(lock_);
    const auto* cb = as_cuda(&buffer);
    if (!cb) return err(std::string("cuda: the buffer belongs to another runtime"));
    std::vector<float> values(static_cast<std::size_t>(cb->bytes() / 4));
    if (values.empty()) return values;
    auto ok = device_->download(cb->address(), std::as_writable_bytes(std::span(values)));
    if (!ok) return err(cuda_error(ok.error()));
    return values;
}

std::size_t CudaKernelClient::compilations() const {
    std::lock_guard guard(lock_);
    return cache_.compilations();
}

Result<const CudaVariant*, std::string> CudaKernelClient::variant(const KernelTask& task) {
    KernelIdentity identity = task.identity();
    identity.mode = ExecutionMode::Checked;
    return cache_.get(identity, [&]() -> Result<std::unique_ptr<CudaVariant>, std::string> {
        auto source = cuda_source(task);
        if (!source) return err(std::move(source).error());
        const std::string module = "kr_variant_" + std::to_string(cache_.compilations());
        auto image = nvrtc_->compile(*source, module + ".cu", nvrtc_options(target_.architecture), target_.output);
        if (!image) return err("cuda: " + std::move(image).error());
        const std::string_view entries[] = {task.entry};
        if (auto ok = device_->load_module(module, *image, entries); !ok) return err(cuda_error(ok.error()));
        auto function = device_->function(module, task.entry);
        if (!function) return err("cuda: no entry " + task.entry + " in " + module);
        return std::make_unique<CudaVariant>(CudaVariant{module, *function, declared_shared_bytes(task)});
    });
}

Status<std::string> CudaKernelClient::execute(const KernelTask& task, Dim3 count, std::span<const TensorArg> tensors,
                                              std::span<const std::uint32_t> scalars) {
    if (task.runtime != KernelRuntime::Cuda) return err(std::string("cuda: the task is for another runtime"));
    auto lengths = checked_lengths(task, tensors, scalars);
    if (!lengths) return err(std::move(lengths).error());
    std::vector<std::uint64_t> pointers;
    for (const auto& tensor : tensors) {
        const TensorArg& t = tensor.alias ? tensors[*tensor.alias] : tensor;
        const auto* cb = as_cuda(t.buffer);
        if (!cb) return err(std::string("cuda: the buffer belongs to another runtime"));
        pointers.push_back(cb->address());
    }
    // The entry's one parameter is this argument block, passed by value: it is the whole buffer.
    const std::vector<std::byte> arguments = kernel_arguments(pointers, *lengths, scalars);

    std::lock_guard guard(lock_);
    auto compiled = variant(task);
    if (!compiled) return err(std::move(compiled).error());
    // Shared arrays are declared statically in the source, so the launch asks for no dynamic ones.
    const gpu::cuda::Dim3 grid{count.x, count.y, count.z};
    const gpu::cuda::Dim3 block{task.workgroup_size.x, task.workgroup_size.y, task.workgroup_size.z};
    if (auto ok = device_->launch((*compiled)->function, grid, block, 0, arguments); !ok) {
        return err(cuda_error(ok.error()));
    }
    return {};
}

Result<std::shared_ptr<KernelClient>, std::string> cuda_client(int ordinal) {
    static NeverDestroyed<ProcessOnce<Result<std::shared_ptr<KernelClient>, std::string>, int>> clients(
        OnFailure::Keep);
    return clients->get(ordinal, [&]() -> Result<std::shared_ptr<KernelClient>, std::string> {
        auto driver = gpu::cuda::CudaDriver::process();
        if (!driver) return err(std::move(driver).error());
        if (auto ok = (*driver)->check((*driver)->api().init(0)); !ok) return err(cuda_error(ok.error()));
        auto device = CudaDevice::open(std::move(driver).value(), ordinal);
        if (!device) return err(cuda_error(device.error()));
        auto nvrtc = gpu::nvrtc::Nvrtc::process();
        if (!nvrtc) return err(std::move(nvrtc).error());
        auto client = CudaKernelClient::create(std::move(device).value(), std::move(nvrtc).value());
        if (!client) return err(std::move(client).error());
        if (auto ok = trial_launch(**client); !ok) return err(ok.error());
        return std::shared_ptr<KernelClient>(std::move(client).value());
    });
}

}  // namespace kestrune::kernels
