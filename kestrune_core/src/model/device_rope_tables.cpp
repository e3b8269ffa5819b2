#include "kestrune_core/src/model/device_rope_tables.h"

#include <vector>

namespace kestrune::core {

namespace {

// Device buffers hold at least one value: tables of a head size below 2 are empty, and rope
// launches nothing for such heads.
Result<DeviceBuffer, GpuBackendError> upload_table(QuantizedCudaBackend& backend, const std::vector<float>& values) {
    static const float kUnread = 0.0f;
    return values.empty() ? backend.upload(std::span(&kUnread, 1)) : backend.upload(values);
}

}  // namespace

Result<std::shared_ptr<const UploadedRopeTables>, GpuBackendError> DeviceRopeTables::covering(
    QuantizedCudaBackend& backend, std::size_t positions) const {
    const std::shared_ptr<const RopeTables> host = host_.covering(positions);
    // Rows of the tables this call holds (another call may have grown the host tables since).
    const std::size_t half = head_dim_ / 2;
    const std::size_t rows = half > 0 ? host->cos.size() / half : std::min(positions, max_seq_len_);
    std::lock_guard lock(mutex_);
    if (uploaded_ && uploaded_->rows >= rows) return uploaded_;
    auto cos = upload_table(backend, host->cos);
    if (!cos) return err(std::move(cos).error());
    auto sin = upload_table(backend, host->sin);
    if (!sin) return err(std::move(sin).error());
    uploaded_ = std::make_shared<const UploadedRopeTables>(
        UploadedRopeTables{std::move(cos).value(), std::move(sin).value(), rows});
    return uploaded_;
}

}  // namespace kestrune::core
