/*
 * Creates a call's per-layer GPU KV caches all or nothing: a head wider than
 * kGpuAttentionMaxHeadDim or any failed allocation yields an empty list.
 */
#include "kestrune_core/src/model/gpu_kv_caches.h"

#include <algorithm>

namespace kestrune::core {

std::vector<GpuKvCache> create_gpu_kv_caches(QuantizedCudaBackend& backend, const ModelConfig& config,
                                             std::size_t positions) {
    std::vector<GpuKvCache> caches;
    if (config.head_dim > kGpuAttentionMaxHeadDim) return caches;
    // Capacity is clipped to kGpuKvCacheLimit; gpu_kv_caches_for_call has already refused larger
    // calls, so its caches hold every position.
    const std::size_t capacity = std::min(positions, kGpuKvCacheLimit);
    bool all = true;
    for (std::size_t layer = 0; layer < config.num_layers; ++layer) {
        // A failure is not final: the other layers are still tried, then all are dropped.
        auto cache = GpuKvCache::create(backend, capacity, config.num_kv_heads, config.head_dim);
        if (cache) caches.push_back(std::move(cache).value());
        all = all && cache.ok();
    }
    if (!all) caches.clear();
    return caches;
}

std::vector<GpuKvCache> gpu_kv_caches_for_call(QuantizedCudaBackend& backend, const ModelConfig& config,
                                               std::size_t positions) {
    // Refusing here keeps a long call on the host from its first step.
    if (positions > kGpuKvCacheLimit) return {};
    return create_gpu_kv_caches(backend, config, positions);
}

}  // namespace kestrune::core
