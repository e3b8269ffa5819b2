// What the GPU compute backends share: the element operations (softmax, rotary embedding, RMS
// norm, SiLU product) as portable kernels on one runtime client. Every operation is a synchronous
// round trip: inputs uploaded into fresh buffers, one launch per tensor, the whole output read
// back; no tensor stays on the device. The backends differ in their name and their products.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "kestrune_core/src/compute/backend.h"
#include "kestrune_core/src/kernels/runtime.h"

namespace kestrune::core {

class KernelBackend : public ComputeBackend {
protected:
    explicit KernelBackend(std::shared_ptr<kernels::KernelClient> client) : client_(std::move(client)) {}
    kernels::KernelClient& client() const { return *client_; }

    // A tensor without dimensions is refused too ("softmax on empty tensor").
    Status<CallError> run_softmax(Tensor& x) const override;
    // q, then k, each by its own launch; the output starts as a copy of the input, so a head's
    // last element of an odd head_dim keeps its value as on the host. head_dim < 2 changes nothing.
    Status<CallError> run_rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                               std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                               std::size_t start_pos) const override;
    // eps is not used: the kernel adds its own 1e-6.
    Result<Tensor, CallError> run_rmsnorm(const Tensor& x, const Tensor& weight, float eps) const override;
    Status<CallError> run_silu_mul(Tensor& gate, const Tensor& up) const override;

    // What the GPU backends refuse in a product, before their own checks: "matmul requires 2D
    // tensors", or "inner dimensions must match: {} vs {}" compared at full width (dimensions that
    // agree only in their low 32 bits do not match).
    static Status<CallError> check_product_shapes(const Tensor& a, const Tensor& b);

private:
    std::shared_ptr<kernels::KernelClient> client_;
};

// The dimension as a 32-bit kernel value, or "{op}: dimension {} does not fit in 32 bits".
Result<std::uint32_t, CallError> dim32(const char* op, std::uint64_t value);

// A tensor argument of a kernel: its values and the shape it is declared with.
struct Operand {
    std::span<const float> values;
    std::vector<std::uint64_t> shape;
};

// What a launch passes besides its tensors: the runtime scalars (values that change from call to
// call) and the compile-time values (fixed by the model's shapes).
struct KernelValues {
    std::span<const std::uint32_t> scalars;
    std::span<const std::uint32_t> compiled;
};

// One kernel's round trip: the inputs uploaded into fresh buffers, an output that starts as a
// copy of `out.values` (or as zeros when they are empty, sized by its shape), one launch, and the
// whole output read back. The runtime's failures come back with its own text.
Result<std::vector<float>, CallError> kernel_round_trip(kernels::KernelClient& client, kernels::Kernel kernel,
                                                        kernels::Dim3 count, kernels::Dim3 workgroup_size,
                                                        std::initializer_list<Operand> inputs, const Operand& out,
                                                        KernelValues values);

}  // namespace kestrune::core
