#include "kestrune_core/src/compute/wgpu_backend.h"

#include <string>

#include "kestrune_core/src/compute/cpu.h"

namespace kestrune::core {

Result<Tensor, CallError> WgpuBackend::matmul(const Tensor& a, const Tensor& b) const {
    if (a.shape.size() != 2 || b.shape.size() != 2) return err(internal_error("matmul requires 2D tensors"));
    if (a.shape[1] != b.shape[0]) {
        return err(internal_error("inner dimensions must match: " + std::to_string(a.shape[1]) + " vs " +
                                  std::to_string(b.shape[0])));
    }
    auto c = product(a, b);
    if (!c) return err(internal_error("matmul dimensions should be valid: " + c.error().debug()));
    return std::move(c).value();
}

}  // namespace kestrune::core
