/*
 * Holds the GPU element operations and the round trip that every kernel call goes through. Each
 * operation checks sizes on the host, narrows every count a kernel receives to 32 bits with dim32,
 * skips the launch when there is nothing to compute, and replaces the tensor's values with the
 * output read back. runtime_round_trip owns one call's device buffers, inputs first and the output
 * last, and kernel_round_trip turns its string failures into internal CallErrors.
 */
#include "kestrune_core/src/compute/kernel_backend.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/rope.h"

namespace kestrune::core {

namespace {

using kernels::Kernel;
using kernels::TensorArg;

constexpr std::uint32_t kGroup = 256;  // workgroup size of the element kernels

// Ceiling division in 64 bits: 300 items give (300 + 255) / 256 = 2 groups.
std::uint32_t groups_for(std::uint32_t items) { return static_cast<std::uint32_t>((std::uint64_t{items} + kGroup - 1) / kGroup); }

// An element kernel's round trip: `groups` one-dimensional workgroups of kGroup threads.
Result<std::vector<float>, CallError> round_trip(kernels::KernelClient& client, Kernel kernel, std::uint32_t groups,
                                                 std::initializer_list<Operand> inputs, const Operand& out,
                                                 KernelValues values) {
    return kernel_round_trip(client, kernel, {groups, 1, 1}, {kGroup, 1, 1}, inputs, out, values);
}

// kernel_round_trip with the runtime's own failure texts.
Result<std::vector<float>, std::string> runtime_round_trip(kernels::KernelClient& client, Kernel kernel,
                                                           kernels::Dim3 count, kernels::Dim3 workgroup_size,
                                                           std::initializer_list<Operand> inputs, const Operand& out,
                                                           KernelValues values) {
    // buffers keeps each device buffer alive until the read; args holds a contiguous view of each
    // in the same order, with the output last.
    std::vector<std::unique_ptr<kernels::KernelBuffer>> buffers;
    std::vector<TensorArg> args;
    auto add = [&](Result<std::unique_ptr<kernels::KernelBuffer>, std::string> made,
                   const std::vector<std::uint64_t>& shape) -> Status<std::string> {
        KESTRUNE_TRY_ASSIGN(auto buffer, std::move(made));
        buffers.push_back(std::move(buffer));
        args.push_back(kernels::contiguous(*buffers.back(), shape));
        return {};
    };
    for (const Operand& in : inputs) KESTRUNE_TRY(add(client.create(in.values), in.shape));
    // The output's value count is the product of its shape, and client.empty takes bytes at 4 per
    // float, so shape {2, 3} gives 24 bytes.
    std::uint64_t out_len = 1;
    for (auto d : out.shape) out_len *= d;
    KESTRUNE_TRY(add(out.values.empty() ? client.empty(out_len * 4) : client.create(out.values), out.shape));
    KESTRUNE_TRY(kernels::launch_kernel(client, kernel, count, workgroup_size, args, values.scalars, values.compiled));
    return client.read(*buffers.back());
}

}  // namespace

Result<std::uint32_t, CallError> dim32(const char* op, std::uint64_t value) {
    if (value > UINT32_MAX) {
        return err(internal_error(std::string(op) + ": dimension " + std::to_string(value) + " does not fit in 32 bits"));
    }
    return static_cast<std::uint32_t>(value);
}

Result<std::vector<float>, CallError> kernel_round_trip(kernels::KernelClient& client, Kernel kernel, kernels::Dim3 count,
                                                        kernels::Dim3 workgroup_size, std::initializer_list<Operand> inputs,
                                                        const Operand& out, KernelValues values) {
    // The runtime's failures end the operation with the runtime's own text.
    auto got = runtime_round_trip(client, kernel, count, workgroup_size, inputs, out, values);
    if (!got) return err(internal_error(std::move(got).error()));
    return std::move(got).value();
}

Status<CallError> KernelBackend::check_product_shapes(const Tensor& a, const Tensor& b) {
    // Only the rank and the inner dimension are checked here; whether the values fill the shapes
    // is left to each backend's product.
    if (a.shape.size() != 2 || b.shape.size() != 2) return err(internal_error("matmul requires 2D tensors"));
    if (a.shape[1] != b.shape[0]) {
        return err(internal_error("inner dimensions must match: " + std::to_string(a.shape[1]) + " vs " +
                                  std::to_string(b.shape[0])));
    }
    return {};
}

Status<CallError> KernelBackend::run_softmax(Tensor& x) const {
    if (x.shape.empty()) return err(internal_error("softmax on empty tensor"));
    // The division below needs cols to be nonzero, which ComputeBackend::softmax ensures by
    // refusing a last dimension of 0 before calling this.
    KESTRUNE_TRY_ASSIGN(const std::uint32_t cols, dim32("softmax", x.shape.back()));
    // For example, 12 values with a last dimension of 4 give 3 rows, and the groups are counted
    // per row.
    KESTRUNE_TRY_ASSIGN(const std::uint32_t rows, dim32("softmax", x.data.size() / cols));
    if (rows == 0) return {};
    const std::uint32_t values[] = {cols};
    KESTRUNE_TRY_ASSIGN(x.data, round_trip(client(), Kernel::Softmax, groups_for(rows), {{x.data, {rows, cols}}},
                                           {{}, {rows, cols}}, {{}, values}));
    return {};
}

Status<CallError> KernelBackend::run_rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                                         std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                                         std::size_t start_pos) const {
    // With fewer than 2 values per head there is no pair to rotate, so nothing is checked or
    // launched.
    if (head_dim < 2) return {};
    const std::uint64_t seq = q.shape[0];
    const std::uint64_t half = head_dim / 2;
    // Every value later cast to a 32-bit kernel value is checked first, so the static_casts below
    // keep their values.
    for (std::uint64_t value : {seq, std::uint64_t{head_dim}, std::uint64_t{start_pos}, std::uint64_t{n_q_heads},
                                std::uint64_t{n_kv_heads}}) {
        KESTRUNE_TRY(dim32("rope", value));
    }
    // As on the host, rows beyond the tables fail (the kernel alone would rotate them by zeros).
    if (seq > 0 && (n_q_heads > 0 || n_kv_heads > 0)) {
        KESTRUNE_TRY(rope_tables_cover(seq, head_dim, cos, sin, start_pos));
    }
    const auto rotate = [&](Tensor& t, const char* label, std::uint64_t heads) -> Status<CallError> {
        const std::uint64_t width = heads * head_dim;  // both factors below 2^32
        // The width cannot overflow, but seq times width can, hence this division check before the
        // multiplication.
        if (seq != 0 && width > UINT64_MAX / seq) return err(internal_error(std::string("rope: dimension overflow")));
        const std::uint64_t needed = seq * width;
        if (t.data.size() < needed) {
            return err(internal_error("rope: " + std::string(label) + " holds " + std::to_string(t.data.size()) +
                                      " values, needs " + std::to_string(needed)));
        }
        // For example, 3 rows of 4 heads with head_dim 64 give 3 * 4 * 32 = 384 pairs, and
        // groups_for makes that 2 groups.
        KESTRUNE_TRY_ASSIGN(const std::uint32_t pairs, dim32("rope", seq * heads * half));
        if (pairs == 0) return {};
        KESTRUNE_TRY_ASSIGN(const std::uint32_t table, dim32("rope", cos.size()));
        const std::uint32_t scalars[] = {static_cast<std::uint32_t>(start_pos)};
        const std::uint32_t values[] = {static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(head_dim),
                                        static_cast<std::uint32_t>(half)};
        // The output starts as a copy of the input: elements the kernel leaves alone keep their values.
        KESTRUNE_TRY_ASSIGN(t.data, round_trip(client(), Kernel::Rope, groups_for(pairs),
                                               {{t.data, {seq, width}}, {cos, {table}}, {sin, {table}}},
                                               {t.data, {seq, width}}, {scalars, values}));
        return {};
    };
    // A failure on q returns before k is launched, leaving k unchanged.
    KESTRUNE_TRY(rotate(q, "q", n_q_heads));
    return rotate(k, "k", n_kv_heads);
}

Result<Tensor, CallError> KernelBackend::run_rmsnorm(const Tensor& x, const Tensor& weight, float) const {
    // weight is nonempty here because ComputeBackend::rmsnorm refuses an empty one, so the modulo
    // never divides by zero; 10 values with a weight of 4 fail as not whole rows.
    if (x.data.size() % weight.data.size() != 0) {
        return err(internal_error("rmsnorm: " + std::to_string(x.data.size()) + " values are not whole rows of " +
                                  std::to_string(weight.data.size())));
    }
    KESTRUNE_TRY_ASSIGN(const std::uint32_t dim, dim32("rmsnorm", weight.data.size()));
    KESTRUNE_TRY_ASSIGN(const std::uint32_t rows, dim32("rmsnorm", x.data.size() / dim));
    Tensor result{std::vector<float>(x.data.size()), x.shape};
    // With no values there are no rows, and the empty result returns without a launch.
    if (rows == 0) return result;
    const std::uint32_t values[] = {dim};
    KESTRUNE_TRY_ASSIGN(result.data, round_trip(client(), Kernel::Rmsnorm, groups_for(rows),
                                                {{x.data, {rows, dim}}, {weight.data, {dim}}}, {{}, {rows, dim}},
                                                {{}, values}));
    return result;
}

Status<CallError> KernelBackend::run_silu_mul(Tensor& gate, const Tensor& up) const {
    // Only a shorter up fails; a longer one is accepted and declared with gate's length n.
    if (up.data.size() < gate.data.size()) {
        return err(internal_error("silu_mul: up holds " + std::to_string(up.data.size()) + " values, gate " +
                                  std::to_string(gate.data.size())));
    }
    KESTRUNE_TRY_ASSIGN(const std::uint32_t n, dim32("silu_mul", gate.data.size()));
    if (n == 0) return {};
    // n is passed as a runtime scalar rather than a compile-time value, and the output read back
    // replaces gate's values.
    const std::uint32_t scalars[] = {n};
    KESTRUNE_TRY_ASSIGN(gate.data, round_trip(client(), Kernel::SiluMul, groups_for(n),
                                              {{gate.data, {n}}, {up.data, {n}}}, {{}, {n}}, {scalars, {}}));
    return {};
}

}  // namespace kestrune::core
