/*
 * Holds the shared checks of ComputeBackend's public operations. Each one refuses what every
 * backend refuses, with the same text, and only then passes its arguments unchanged to the
 * backend's run_* operation, so a backend's own checks start from inputs that have passed these.
 */
#include "kestrune_core/src/compute/backend.h"

namespace kestrune::core {

Status<CallError> ComputeBackend::softmax(Tensor& x) const {
    if (!x.shape.empty() && x.shape.back() == 0) return err(internal_error("softmax: last dimension is 0"));
    return run_softmax(x);
}

Status<CallError> ComputeBackend::rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                                       std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                                       std::size_t start_pos) const {
    // The backends' run_rope reads q.shape[0] as the row count, so q must have a first dimension
    // before any of them runs.
    if (q.shape.empty()) return err(internal_error("rope: q has no dimensions"));
    return run_rope(q, k, cos, sin, n_q_heads, n_kv_heads, head_dim, start_pos);
}

Result<Tensor, CallError> ComputeBackend::rmsnorm(const Tensor& x, const Tensor& weight, float eps) const {
    if (!x.shape.empty() && x.shape.back() == 0) return err(internal_error("rmsnorm: last dimension is 0"));
    if (weight.data.empty()) return err(internal_error("rmsnorm: weight is empty"));
    return run_rmsnorm(x, weight, eps);
}

}  // namespace kestrune::core
