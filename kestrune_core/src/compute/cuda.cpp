#include "kestrune_core/src/compute/cuda.h"

#include <array>
#include <string>

namespace kestrune::core {

namespace {

constexpr std::uint32_t kTile = 16;  // matmul_kernel's workgroup is kTile x kTile

std::uint32_t tiles_for(std::uint32_t items) { return static_cast<std::uint32_t>((std::uint64_t{items} + kTile - 1) / kTile); }

}  // namespace

std::string_view CudaBackend::name() const {
    static constexpr std::array<std::string_view, 4> kNames = {"cuda:0", "cuda:1", "cuda:2", "cuda:3"};
    return device_index_ < kNames.size() ? kNames[device_index_] : std::string_view("cuda");
}

Result<Tensor, CallError> CudaBackend::matmul(const Tensor& a, const Tensor& b) const {
    if (a.shape.size() != 2 || b.shape.size() != 2) return err(internal_error("matmul requires 2D tensors"));
    // Compared at full width: dimensions that agree only in their low 32 bits do not match.
    if (a.shape[1] != b.shape[0]) {
        return err(internal_error("inner dimensions must match: " + std::to_string(a.shape[1]) + " vs " +
                                  std::to_string(b.shape[0])));
    }
    auto m = dim32("matmul", a.shape[0]);
    auto k = dim32("matmul", a.shape[1]);
    auto n = dim32("matmul", b.shape[1]);
    if (!m) return err(m.error());
    if (!k) return err(k.error());
    if (!n) return err(n.error());
    const std::uint64_t a_len = std::uint64_t{*m} * *k;
    const std::uint64_t b_len = std::uint64_t{*k} * *n;
    if (a.data.size() != a_len || b.data.size() != b_len) {
        return err(internal_error("matmul: the values do not fill the shapes"));
    }
    Tensor result{std::vector<float>(std::size_t{*m} * *n), {*m, *n}};
    if (result.data.empty()) return result;
    // The row count is a prompt's length: a scalar, so one variant serves every prompt.
    const std::uint32_t scalars[] = {*m};
    const std::uint32_t values[] = {*n, *k};
    auto got = kernel_round_trip(client(), kernels::Kernel::Matmul, {tiles_for(*m), tiles_for(*n), 1}, {kTile, kTile, 1},
                                 {{a.data, {*m, *k}}, {b.data, {*k, *n}}}, {{}, {*m, *n}}, {scalars, values});
    if (!got) return err(got.error());
    result.data = std::move(got).value();
    return result;
}

}  // namespace kestrune::core
