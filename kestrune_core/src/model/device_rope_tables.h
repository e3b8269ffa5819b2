// The rotary tables on the device, grown with the positions that calls reach: a file's context
// length is only a claim, so nothing is sized from it alone. The rows are those of the host
// tables (GrowingRopeTables), bit for bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/rope.h"

namespace kestrune::core {

struct UploadedRopeTables {
    DeviceBuffer cos;  // rows of head_dim / 2 values, row-major
    DeviceBuffer sin;
    std::size_t rows = 0;
};

class DeviceRopeTables {
public:
    DeviceRopeTables(std::size_t head_dim, std::size_t max_seq_len, float theta)
        : head_dim_(head_dim), max_seq_len_(max_seq_len), host_(head_dim, max_seq_len, theta) {}

    // Tables covering at least min(positions, max_seq_len) rows, never changed once handed out
    // (a pass keeps the ones it took while another call grows them). A failed upload leaves the
    // previous tables in place. Throws std::bad_alloc when the host rows do not fit in memory.
    Result<std::shared_ptr<const UploadedRopeTables>, GpuBackendError> covering(QuantizedCudaBackend& backend,
                                                                                std::size_t positions) const;

private:
    std::size_t head_dim_;
    std::size_t max_seq_len_;
    GrowingRopeTables host_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const UploadedRopeTables> uploaded_;
};

}  // namespace kestrune::core
