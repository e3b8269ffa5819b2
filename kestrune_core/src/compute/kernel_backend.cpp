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

std::uint32_t groups_for(std::uint32_t items) { return static_cast<std::uint32_t>((std::uint64_t{items} + kGroup - 1) / kGroup); }

// The runtime's failures end the operation with the runtime's own text.
CallError runtime_failure(std::string message) { return internal_error(std::move(message)); }

// An element kernel's round trip: `groups` one-dimensional workgroups of kGroup threads.
Result<std::vector<float>, CallError> round_trip(kernels::KernelClient& client, Kernel kernel, std::uint32_t groups,
                                                 std::initializer_list<Operand> inputs, const Operand& out,
                                                 KernelValues values) {
    return kernel_round_trip(client, kernel, {groups, 1, 1}, {kGroup, 1, 1}, inputs, out, values);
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
    std::vector<std::unique_ptr<kernels::DeviceBuffer>> buffers;
    std::vector<TensorArg> args;
    auto add = [&](Result<std::unique_ptr<kernels::DeviceBuffer>, std::string> made,
                   const std::vector<std::uint64_t>& shape) -> Status<CallError> {
        if (!made) return err(runtime_failure(std::move(made).error()));
        buffers.push_back(std::move(made).value());
        args.push_back(kernels::contiguous(*buffers.back(), shape));
        return {};
    };
    for (const Operand& in : inputs) {
        if (auto ok = add(client.create(in.values), in.shape); !ok) return err(ok.error());
    }
    std::uint64_t out_len = 1;
    for (auto d : out.shape) out_len *= d;
    auto made = out.values.empty() ? client.empty(out_len * 4) : client.create(out.values);
    if (auto ok = add(std::move(made), out.shape); !ok) return err(ok.error());
    if (auto ok = kernels::launch(client, kernel, count, workgroup_size, args, values.scalars, values.compiled); !ok) {
        return err(runtime_failure(ok.error()));
    }
    auto got = client.read(*buffers.back());
    if (!got) return err(runtime_failure(std::move(got).error()));
    return std::move(got).value();
}

Status<CallError> KernelBackend::softmax(Tensor& x) const {
    if (x.shape.empty()) return err(internal_error("softmax on empty tensor"));
    if (x.shape.back() == 0) return err(internal_error("softmax: last dimension is 0"));
    auto cols = dim32("softmax", x.shape.back());
    if (!cols) return err(cols.error());
    auto rows = dim32("softmax", x.data.size() / *cols);
    if (!rows) return err(rows.error());
    if (*rows == 0) return {};
    const std::uint32_t values[] = {*cols};
    auto got = round_trip(client(), Kernel::Softmax, groups_for(*rows), {{x.data, {*rows, *cols}}},
                          {{}, {*rows, *cols}}, {{}, values});
    if (!got) return err(got.error());
    x.data = std::move(got).value();
    return {};
}

Status<CallError> KernelBackend::rope(Tensor& q, Tensor& k, std::span<const float> cos, std::span<const float> sin,
                                    std::size_t n_q_heads, std::size_t n_kv_heads, std::size_t head_dim,
                                    std::size_t start_pos) const {
    if (q.shape.empty()) return err(internal_error("rope: q has no dimensions"));
    if (head_dim < 2) return {};
    const std::uint64_t seq = q.shape[0];
    const std::uint64_t half = head_dim / 2;
    for (std::uint64_t value : {seq, std::uint64_t{head_dim}, std::uint64_t{start_pos}, std::uint64_t{n_q_heads},
                                std::uint64_t{n_kv_heads}}) {
        if (auto ok = dim32("rope", value); !ok) return err(ok.error());
    }
    // As on the host, rows beyond the tables fail (the kernel alone would rotate them by zeros).
    if (seq > 0 && (n_q_heads > 0 || n_kv_heads > 0)) {
        if (auto covered = rope_tables_cover(seq, head_dim, cos, sin, start_pos); !covered) return covered;
    }
    const auto rotate = [&](Tensor& t, const char* label, std::uint64_t heads) -> Status<CallError> {
        const std::uint64_t width = heads * head_dim;  // both factors below 2^32
        if (seq != 0 && width > UINT64_MAX / seq) return err(internal_error(std::string("rope: dimension overflow")));
        const std::uint64_t needed = seq * width;
        if (t.data.size() < needed) {
            return err(internal_error("rope: " + std::string(label) + " holds " + std::to_string(t.data.size()) +
                                      " values, needs " + std::to_string(needed)));
        }
        auto pairs = dim32("rope", seq * heads * half);
        if (!pairs) return err(pairs.error());
        if (*pairs == 0) return {};
        auto table = dim32("rope", cos.size());
        if (!table) return err(table.error());
        const std::uint32_t scalars[] = {static_cast<std::uint32_t>(start_pos)};
        const std::uint32_t values[] = {static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(head_dim),
                                        static_cast<std::uint32_t>(half)};
        // The output starts as a copy of the input: elements the kernel leaves alone keep their values.
        auto got = round_trip(client(), Kernel::Rope, groups_for(*pairs),
                              {{t.data, {seq, width}}, {cos, {*table}}, {sin, {*table}}}, {t.data, {seq, width}},
                              {scalars, values});
        if (!got) return err(got.error());
        t.data = std::move(got).value();
        return {};
    };
    if (auto ok = rotate(q, "q", n_q_heads); !ok) return ok;
    return rotate(k, "k", n_kv_heads);
}

Result<Tensor, CallError> KernelBackend::rmsnorm(const Tensor& x, const Tensor& weight, float) const {
    if (!x.shape.empty() && x.shape.back() == 0) return err(internal_error("rmsnorm: last dimension is 0"));
    if (weight.data.empty()) return err(internal_error("rmsnorm: weight is empty"));
    if (x.data.size() % weight.data.size() != 0) {
        return err(internal_error("rmsnorm: " + std::to_string(x.data.size()) + " values are not whole rows of " +
                                  std::to_string(weight.data.size())));
    }
    auto dim = dim32("rmsnorm", weight.data.size());
    if (!dim) return err(dim.error());
    auto rows = dim32("rmsnorm", x.data.size() / *dim);
    if (!rows) return err(rows.error());
    Tensor result{std::vector<float>(x.data.size()), x.shape};
    if (*rows == 0) return result;
    const std::uint32_t values[] = {*dim};
    auto got = round_trip(client(), Kernel::Rmsnorm, groups_for(*rows), {{x.data, {*rows, *dim}}, {weight.data, {*dim}}},
                          {{}, {*rows, *dim}}, {{}, values});
    if (!got) return err(got.error());
    result.data = std::move(got).value();
    return result;
}

Status<CallError> KernelBackend::silu_mul(Tensor& gate, const Tensor& up) const {
    if (up.data.size() < gate.data.size()) {
        return err(internal_error("silu_mul: up holds " + std::to_string(up.data.size()) + " values, gate " +
                                  std::to_string(gate.data.size())));
    }
    auto n = dim32("silu_mul", gate.data.size());
    if (!n) return err(n.error());
    if (*n == 0) return {};
    const std::uint32_t scalars[] = {*n};
    auto got = round_trip(client(), Kernel::SiluMul, groups_for(*n), {{gate.data, {*n}}, {up.data, {*n}}}, {{}, {*n}},
                          {scalars, {}});
    if (!got) return err(got.error());
    gate.data = std::move(got).value();
    return {};
}

}  // namespace kestrune::core
