// The GPU KV caches of a quantized model's generation call: one per transformer block, or none.
#pragma once

#include <cstddef>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "kestrune_core/src/gpu_kv_cache.h"
#include "kestrune_core/src/model/config.h"

namespace kestrune::core {

// One cache per block for a call needing `positions` positions (capacity min(positions, 4096)),
// or none at all when a head is wider than the GPU attention kernels take or any allocation
// fails: the call then attends on the host.
std::vector<GpuKvCache> create_gpu_kv_caches(QuantizedCudaBackend& backend, const ModelConfig& config,
                                             std::size_t positions);

// The GPU caches of a generation call needing `positions` positions: none when the call would fill
// them before it ends (it then attends on the host from its start instead of failing midway and
// losing what it generated), else those of create_gpu_kv_caches.
std::vector<GpuKvCache> gpu_kv_caches_for_call(QuantizedCudaBackend& backend, const ModelConfig& config,
                                               std::size_t positions);

}  // namespace kestrune::core
