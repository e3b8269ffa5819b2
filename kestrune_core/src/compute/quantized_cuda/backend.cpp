/*
 * Builds the quantized backend on device 0 and holds its buffer operations. create opens the
 * driver and the device and rejects a device without a usable grid y limit. It then loads each
 * module of the kernel set by its rule, which decides whether a failure aborts creation or only
 * clears a flag. The transfer, copy and pool functions wrap the device's calls and turn driver
 * failures into Driver errors. The MMA product's activation buffer lives in a one-slot cache under
 * a mutex: take empties the slot and put refills it, so a caller holds the buffer alone between
 * the two calls.
 */
#include "kestrune_core/src/compute/quantized_cuda/backend.h"

#include <stdexcept>
#include <string>

#include "common/checked.h"
#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_set.h"

namespace kestrune::core {

namespace {

using gpu::cuda::CudaDevice;
using ptx::ModuleRule;

// Loads the module under its name with all its entry names. The driver's error text is dropped and
// only success is reported, because callers only choose between aborting and clearing a flag.
bool load(CudaDevice& device, const ptx::KernelModule& module) {
    std::vector<std::string_view> entries;
    for (const ptx::KernelEntry& entry : module.entries) entries.push_back(entry.name);
    return device.load_module(std::string(module.name), module.ptx, entries).ok();
}

}  // namespace

Result<std::unique_ptr<QuantizedCudaBackend>, BackendUnavailable> QuantizedCudaBackend::create() {
    auto driver = gpu::cuda::CudaDriver::process();
    if (!driver) return err(BackendUnavailable{});
    return create(std::move(driver).value());
}

Result<std::unique_ptr<QuantizedCudaBackend>, BackendUnavailable> QuantizedCudaBackend::create(
    std::shared_ptr<const gpu::cuda::CudaDriver> driver) {
    // The driver is initialised with flags 0 before the device opens; a failed init and a failed
    // device open both become BackendUnavailable without detail.
    if (!driver->check(driver->api().init(0))) return err(BackendUnavailable{});
    auto device = CudaDevice::open(std::move(driver), 0);
    if (!device) return err(BackendUnavailable{});
    // A device that cannot say how many rows of blocks a launch may have cannot run a prompt.
    const auto grid_y = (*device)->attribute(gpu::cuda::DeviceAttribute::MaxGridDimY);
    if (!grid_y || *grid_y < 1) return err(BackendUnavailable{});
    // Built with new because the constructor is private, so std::make_unique could not call it.
    std::unique_ptr<QuantizedCudaBackend> backend(new QuantizedCudaBackend(std::move(device).value()));
    backend->max_grid_y_ = static_cast<std::uint32_t>(*grid_y);
    // Records whether the dp4a product module loaded. The quantizer case reads it, so the kernel
    // set must list the product before its quantizer, and the && skips loading the quantizer
    // entirely when the product failed.
    bool dp4a_product = false;
    for (const ptx::KernelModule& module : ptx::kernel_modules()) {
        switch (module.rule) {
            case ModuleRule::Required:
                // Dropping the backend releases the device and its modules.
                if (!load(*backend->device_, module)) return err(BackendUnavailable{});
                break;
            // An optional module's failure is ignored; its operations then fail at call time with
            // their "not loaded" Compute error.
            case ModuleRule::Optional: (void)load(*backend->device_, module); break;
            case ModuleRule::Dp4aProduct: dp4a_product = load(*backend->device_, module); break;
            case ModuleRule::Dp4aQuantizer:
                backend->dp4a_available_ = dp4a_product && load(*backend->device_, module);
                break;
            case ModuleRule::MmaProduct: backend->mma_available_ = load(*backend->device_, module); break;
        }
    }
    return backend;
}

bool QuantizedCudaBackend::has_function(std::string_view module, std::string_view function) const {
    return device_->function(module, function).has_value();
}

Result<gpu::cuda::CuFunction, GpuBackendError> QuantizedCudaBackend::kernel(std::string_view module,
                                                                           std::string_view function,
                                                                           std::string_view missing) const {
    const auto found = device_->function(module, function);
    if (!found) return err(GpuBackendError::compute(std::string(missing)));
    return *found;
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::upload(std::span<const float> values) {
    auto buffer = device_->upload(std::as_bytes(values));
    if (!buffer) return err(GpuBackendError::driver(std::move(buffer).error()));
    return std::move(buffer).value();
}

Result<std::vector<float>, GpuBackendError> QuantizedCudaBackend::download(const DeviceBuffer& buffer) const {
    // Sized from bytes() / 4 rounded down, so trailing bytes that do not fill a float are not
    // read.
    std::vector<float> values(buffer.bytes() / sizeof(float));
    if (auto ok = device_->download(buffer.address(), std::as_writable_bytes(std::span(values))); !ok) {
        return err(GpuBackendError::driver(std::move(ok).error()));
    }
    return values;
}

Status<GpuBackendError> QuantizedCudaBackend::copy_into(DeviceBuffer& destination, const DeviceBuffer& source,
                                                        std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t source_len = source.bytes() / sizeof(float);
    const std::uint64_t destination_len = destination.bytes() / sizeof(float);
    // checked_add catches an offset + count that wraps 64 bits. With a destination of 100 floats,
    // offset 90 and count 20 give end 110 and throw, while offset 80 passes; once end is within
    // the destination, the byte offset 80 * 4 cannot overflow.
    const auto end = checked_add(offset, count);
    if (count > source_len || !end || *end > destination_len) {
        throw std::logic_error("copy_into: " + std::to_string(count) + " elements at offset " +
                               std::to_string(offset) + " do not fit a source of " + std::to_string(source_len) +
                               " and a destination of " + std::to_string(destination_len));
    }
    if (auto ok = device_->copy_on_device_async(destination.address() + offset * sizeof(float), source.address(),
                                                count * sizeof(float));
        !ok) {
        return err(GpuBackendError::driver(std::move(ok).error()));
    }
    return {};
}

Result<DeviceBuffer, GpuBackendError> DeviceBufferPool::take(QuantizedCudaBackend& backend, std::uint64_t n) {
    // An n * 4 that overflows 64 bits becomes a Driver error instead of a wrapped, too small
    // allocation.
    const auto bytes = checked_mul(n, sizeof(float));
    if (!bytes) return err(GpuBackendError::driver("buffer of " + std::to_string(n) + " floats is too large"));
    auto buffer = backend.device_->alloc_zeroed(*bytes);
    if (!buffer) return err(GpuBackendError::driver(std::move(buffer).error()));
    return std::move(buffer).value();
}

Result<DeviceBuffer, GpuBackendError> QuantizedCudaBackend::take_q8_scratch(std::uint64_t bytes) {
    std::lock_guard guard(q8_scratch_lock_);
    // Moving out of an optional leaves it engaged with a moved-from buffer, so the slot is reset
    // to be truly empty while this caller owns the buffer. A held buffer at least as large as
    // asked is reused as is, even when it is larger.
    std::optional<DeviceBuffer> held = std::move(q8_scratch_);
    q8_scratch_.reset();
    if (held && held->bytes() >= bytes) return std::move(*held);
    held.reset();  // the smaller buffer goes before the larger one is allocated
    auto fresh = device_->alloc_zeroed(bytes);
    if (!fresh) return err(GpuBackendError::driver(std::move(fresh).error()));
    return std::move(fresh).value();
}

void QuantizedCudaBackend::put_q8_scratch(DeviceBuffer buffer) {
    std::lock_guard guard(q8_scratch_lock_);
    // The returned buffer replaces any held one, which is released; when two products held buffers
    // at once, the one put back last stays.
    q8_scratch_.reset();
    q8_scratch_.emplace(std::move(buffer));
}

std::uint64_t QuantizedCudaBackend::q8_scratch_bytes() const {
    std::lock_guard guard(q8_scratch_lock_);
    return q8_scratch_ ? q8_scratch_->bytes() : 0;
}

}  // namespace kestrune::core
