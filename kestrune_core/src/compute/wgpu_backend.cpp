/*
 * The wgpu backend runs matrix products on the host; shapes are checked first, so any later
 * product failure is reported as an internal error.
 */
#include "kestrune_core/src/compute/wgpu_backend.h"

#include <string>

#include "kestrune_core/src/compute/cpu.h"

namespace kestrune::core {

Result<Tensor, CallError> WgpuBackend::run_matmul(const Tensor& a, const Tensor& b) const {
    KESTRUNE_TRY(check_product_shapes(a, b));
    auto c = product(a, b);
    if (!c) return err(internal_error("matmul dimensions should be valid: " + c.error().debug()));
    return std::move(c).value();
}

}  // namespace kestrune::core
