/*
 * Gives the CUDA backend its name and its matrix product; the element operations come from
 * KernelBackend. The product checks the shapes, narrows each dimension to 32 bits and confirms
 * that the values fill the shapes. It then runs one Matmul kernel over a grid of 16 x 16 tiles and
 * takes the values read back as the result.
 */
#include "kestrune_core/src/compute/cuda.h"

#include <array>
#include <string>

namespace kestrune::core {

namespace {

constexpr std::uint32_t kTile = 16;  // matmul_kernel's workgroup is kTile x kTile

// Rounds up in 64 bits so counts near UINT32_MAX cannot wrap: 33 items give (33 + 15) / 16 = 3
// tiles.
std::uint32_t tiles_for(std::uint32_t items) { return static_cast<std::uint32_t>((std::uint64_t{items} + kTile - 1) / kTile); }

}  // namespace

std::string_view CudaBackend::name() const {
    static constexpr std::array<std::string_view, 4> kNames = {"cuda:0", "cuda:1", "cuda:2", "cuda:3"};
    return device_index_ < kNames.size() ? kNames[device_index_] : std::string_view("cuda");
}

Result<Tensor, CallError> CudaBackend::run_matmul(const Tensor& a, const Tensor& b) const {
    KESTRUNE_TRY(check_product_shapes(a, b));
    KESTRUNE_TRY_ASSIGN(const std::uint32_t m, dim32("matmul", a.shape[0]));
    KESTRUNE_TRY_ASSIGN(const std::uint32_t k, dim32("matmul", a.shape[1]));
    KESTRUNE_TRY_ASSIGN(const std::uint32_t n, dim32("matmul", b.shape[1]));
    // Both lengths are widened to 64 bits, since two 32-bit dimensions can overflow a 32-bit
    // product.
    const std::uint64_t a_len = std::uint64_t{m} * k;
    const std::uint64_t b_len = std::uint64_t{k} * n;
    if (a.data.size() != a_len || b.data.size() != b_len) {
        return err(internal_error("matmul: the values do not fill the shapes"));
    }
    Tensor result{std::vector<float>(std::size_t{m} * n), {m, n}};
    // When m or n is 0 there is nothing to compute, so the empty result returns without any device
    // work.
    if (result.data.empty()) return result;
    // The row count is a prompt's length: a scalar, so one variant serves every prompt.
    const std::uint32_t scalars[] = {m};
    const std::uint32_t values[] = {n, k};
    KESTRUNE_TRY_ASSIGN(result.data,
                        kernel_round_trip(client(), kernels::Kernel::Matmul, {tiles_for(m), tiles_for(n), 1},
                                          {kTile, kTile, 1}, {{a.data, {m, k}}, {b.data, {k, n}}}, {{}, {m, n}},
                                          {scalars, values}));
    return result;
}

}  // namespace kestrune::core
