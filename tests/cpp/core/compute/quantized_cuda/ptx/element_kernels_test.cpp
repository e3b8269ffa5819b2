// The element-wise, row and fused kernels in the emulation harness, against host references that
// follow the kernels' order of operations: bit for bit, except the SiLU product (an exponential)
// within a stated bound.
#include <cmath>
#include <limits>

#include "tests/cpp/core/fake_gpu/kernel_test_support.h"

namespace kestrune::test {
namespace {

// Epsilon added to the mean of squares before the square root, in both the kernels' arguments and
// the host reference; only the zero-fill test passes 0 instead.
constexpr float eps = 1e-6f;

// Sum of the T partials by the kernels' tree: strides from half the power of two at or above T,
// an entry added only when its partner exists.
float block_tree_total(std::vector<float> partials) {
    // Combines partials as a pairwise tree, not left to right, so the float sum rounds the same
    // way as the kernels' shared-memory reduction. Example, 6 partials: span 8; stride 4 adds p4
    // into p0 and p5 into p1; stride 2 adds p2 into p0 and p3 into p1; stride 1 adds p1 into p0.
    const int count = static_cast<int>(partials.size());
    // Rounds the partial count up to a power of two, so a non-power count such as 300 still halves
    // cleanly. A single partial gives span 1, skips the loop and returns p0 unchanged.
    int span = 1;
    while (span < count) span *= 2;
    for (int stride = span / 2; stride > 0; stride /= 2)
        for (int j = 0; j < stride && j + stride < count; ++j) partials[j] = partials[j] + partials[j + stride];
    return partials[0];
}

enum class RowKernel { Norm, ResidualNorm, PaddedNorm };

// out of the three row kernels; b is read only by the residual norm.
std::vector<float> row_kernel_reference(RowKernel kind, const std::vector<float>& a, const std::vector<float>& b,
                                        const std::vector<float>& w, int rows, int dim, int threads) {
    // The padded kernel writes rows of dim rounded up to a multiple of 32, for example 40 to 64 or
    // 300 to 320. The other two kinds keep width equal to dim.
    const int width = kind == RowKernel::PaddedNorm ? (dim + 31) / 32 * 32 : dim;
    // Starts at zero, so padding columns past dim stay 0 and match the zero-fill the padded kernel
    // is expected to write.
    std::vector<float> out(static_cast<std::size_t>(rows) * width, 0.0f);
    for (int r = 0; r < rows; ++r) {
        std::vector<float> v(dim);
        for (int k = 0; k < dim; ++k) {
            const std::size_t at = static_cast<std::size_t>(r) * dim + k;
            // The residual kind normalises the element-wise sum a + b rather than a alone.
            v[k] = kind == RowKernel::ResidualNorm ? a[at] + b[at] : a[at];
        }
        // One partial per thread, as the kernel keeps in shared memory. With dim 300 and 256
        // threads, threads 0 to 43 take two elements (k and k + 256) and the rest take one.
        std::vector<float> partials(threads, 0.0f);
        for (int j = 0; j < threads; ++j)
            for (int k = j; k < dim; k += threads) partials[j] = std::fma(v[k], v[k], partials[j]);
        // Divides the tree sum by dim before adding eps, then takes the square root. This order is
        // needed for bit equality.
        const float rms = std::sqrt(block_tree_total(partials) / static_cast<float>(dim) + eps);
        // Divides by rms first and multiplies by the weight second, matching the kernels' rounding
        // order.
        for (int k = 0; k < dim; ++k) out[static_cast<std::size_t>(r) * width + k] = w[k] * (v[k] / rms);
    }
    return out;
}

// One launch case for the row kernels: blocks = rows, block size = threads.
struct RowShape {
    int rows;
    int dim;
    int threads;
};

// The norm launch: one block per row, min(dim, 256) threads unless the case says otherwise.
const RowShape row_shapes[] = {{3, 96, 96}, {2, 40, 40}, {2, 4096, 256}, {3, 300, 256}, {1, 7, 7}, {2, 64, 64}};

TEST(ElementKernels, RowKernelsEqualTheHostReference) {
    std::mt19937 random(1);
    for (const RowShape& shape : row_shapes) {
        const std::size_t n = static_cast<std::size_t>(shape.rows) * shape.dim;
        const auto a = random_floats(n, random, 2.0f);
        const auto b = random_floats(n, random, 2.0f);
        const auto w = random_floats(static_cast<std::size_t>(shape.dim), random);
        // Dynamic shared memory of 4 bytes per thread holds one float partial each.
        const LaunchConfig config{{static_cast<unsigned>(shape.rows), 1, 1}, {static_cast<unsigned>(shape.threads), 1, 1},
                                  4u * static_cast<unsigned>(shape.threads)};
        const std::string what = "rows " + std::to_string(shape.rows) + " dim " + std::to_string(shape.dim);
        const int padded = (shape.dim + 31) / 32 * 32;

        auto norm = run_in_every_order(config, [&](const LaunchConfig& c) {
            // Prefilled with 7.0, so any element the kernel leaves unwritten differs from the
            // reference.
            std::vector<float> out(n, 7.0f);
            expect_launch(launch(rmsnorm_f32, c, a.data(), w.data(), out.data(), shape.rows, shape.dim, eps));
            return out;
        }, "rmsnorm " + what);
        expect_same_bits(norm, row_kernel_reference(RowKernel::Norm, a, b, w, shape.rows, shape.dim, shape.threads),
                         "rmsnorm " + what);

        auto residual = run_in_every_order(config, [&](const LaunchConfig& c) {
            std::vector<float> out(n, 7.0f);
            expect_launch(launch(fused_residual_norm_f32, c, a.data(), b.data(), w.data(), out.data(), shape.rows,
                                 shape.dim, eps));
            return out;
        }, "fused_residual_norm " + what);
        expect_same_bits(residual,
                         row_kernel_reference(RowKernel::ResidualNorm, a, b, w, shape.rows, shape.dim, shape.threads),
                         "fused_residual_norm " + what);

        auto prep = run_in_every_order(config, [&](const LaunchConfig& c) {
            // The padded output holds rows × padded floats. The 7.0 prefill makes the zero-fill of
            // columns dim to padded observable.
            std::vector<float> out(static_cast<std::size_t>(shape.rows) * padded, 7.0f);
            expect_launch(launch(fused_rmsnorm_matmul_prep_f32, c, a.data(), w.data(), out.data(), shape.rows,
                                 shape.dim, eps));
            return out;
        }, "fused_rmsnorm_matmul_prep " + what);
        expect_same_bits(prep, row_kernel_reference(RowKernel::PaddedNorm, a, b, w, shape.rows, shape.dim, shape.threads),
                         "fused_rmsnorm_matmul_prep " + what);
    }
}

TEST(ElementKernels, PaddedNormZeroFillsToAMultipleOf32) {
    // All-ones input with eps 0 gives a mean square of exactly 1 and an rms of 1, so each output
    // is 2 × (1 / 1) = 2.
    const int dim = 40;
    const std::vector<float> x(dim, 1.0f), w(dim, 2.0f);
    const auto out = run_in_every_order({{1, 1, 1}, {40, 1, 1}, 160}, [&](const LaunchConfig& c) {
        std::vector<float> padded(64, 7.0f);
        expect_launch(launch(fused_rmsnorm_matmul_prep_f32, c, x.data(), w.data(), padded.data(), 1, dim, 0.0f));
        return padded;
    }, "padded norm");
    // Columns 40 to 63 are padding and must be written as 0.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], k < dim ? 2.0f : 0.0f) << k;
}

// One NaN in row 0 enters that row's sum of squares and so its rms, which poisons every element of
// the row. Row 1 has its own block and must stay finite.
TEST(ElementKernels, NanInARowMakesTheWholeNormalisedRowNan) {
    std::vector<float> x(2 * 96, 0.5f);
    const std::vector<float> w(96, 1.0f);
    x[50] = std::numeric_limits<float>::quiet_NaN();
    // 384 bytes of shared memory is 4 × 96, one float per thread.
    const auto out = run_in_every_order({{2, 1, 1}, {96, 1, 1}, 384}, [&](const LaunchConfig& c) {
        std::vector<float> normed(2 * 96, 0.0f);
        expect_launch(launch(rmsnorm_f32, c, x.data(), w.data(), normed.data(), 2, 96, eps));
        return normed;
    }, "rmsnorm with a NaN");
    for (int k = 0; k < 96; ++k) EXPECT_TRUE(std::isnan(out[k])) << k;
    for (int k = 96; k < 192; ++k) EXPECT_FALSE(std::isnan(out[k])) << k;
}

struct RopeShape {
    int seq_len;
    int n_heads;
    int head_dim;
    int start_pos;
    // Most shapes fit in one 1024-thread block; the 96-thread case forces several blocks.
    unsigned threads;  // per block
};

const RopeShape rope_shapes[] = {
    {3, 4, 64, 7, 1024}, {2, 3, 96, 0, 1024}, {1, 2, 128, 5, 1024}, {2, 2, 7, 1, 1024}, {5, 3, 96, 2, 96},
};

// x rotated in place; with a bias the fused kernel's order (a c - b sn, fma(b, c, a sn)).
std::vector<float> rope_reference(std::vector<float> x, const std::vector<float>* bias, const std::vector<float>& cos,
                                  const std::vector<float>& sin, const RopeShape& s) {
    // Rotation pairs element i with element i + half. With an odd head_dim such as 7, half is 3
    // and element 6 is never touched.
    const int half = s.head_dim / 2;
    for (int pos = 0; pos < s.seq_len; ++pos) {
        for (int h = 0; h < s.n_heads; ++h) {
            for (int i = 0; i < half; ++i) {
                // x is laid out as [position][head][head_dim].
                const std::size_t base = (static_cast<std::size_t>(pos) * s.n_heads + h) * s.head_dim;
                // The cos and sin tables are indexed by absolute position pos + start_pos, with
                // half entries per row. That is why the test sizes them (seq_len + start_pos) ×
                // half.
                const std::size_t table = static_cast<std::size_t>(pos + s.start_pos) * half + i;
                const float c = cos[table];
                const float sn = sin[table];
                if (bias == nullptr) {
                    const float x0 = x[base + i];
                    const float x1 = x[base + i + half];
                    // The plain kernel's order: c·x0 − sn·x1, then fma(sn, x0, c·x1) for the
                    // partner.
                    x[base + i] = c * x0 - sn * x1;
                    x[base + i + half] = std::fma(sn, x0, c * x1);
                } else {
                    // The bias is indexed by head and element only, so every position adds the
                    // same per-head bias before rotating.
                    const float a = x[base + i] + (*bias)[static_cast<std::size_t>(h) * s.head_dim + i];
                    const float b = x[base + i + half] + (*bias)[static_cast<std::size_t>(h) * s.head_dim + i + half];
                    x[base + i] = a * c - b * sn;
                    x[base + i + half] = std::fma(b, c, a * sn);
                }
            }
        }
    }
    return x;
}

TEST(ElementKernels, RotaryKernelsEqualTheHostReference) {
    std::mt19937 random(2);
    for (const RopeShape& s : rope_shapes) {
        const std::size_t n = static_cast<std::size_t>(s.seq_len) * s.n_heads * s.head_dim;
        const std::size_t table = static_cast<std::size_t>(s.seq_len + s.start_pos) * (s.head_dim / 2);
        const auto x = random_floats(n, random);
        const auto bias = random_floats(static_cast<std::size_t>(s.n_heads) * s.head_dim, random);
        const auto cos = random_floats(table, random);
        const auto sin = random_floats(table, random);
        // One thread per rotated pair. For example, the last shape has 5 × 3 × 48 = 720 pairs over
        // 96-thread blocks, giving 8 blocks with the last one partly idle.
        const long long pairs = static_cast<long long>(s.seq_len) * s.n_heads * (s.head_dim / 2);
        const LaunchConfig config{{ceil_div(pairs, s.threads), 1, 1}, {s.threads, 1, 1}, 0};
        const std::string what = "head_dim " + std::to_string(s.head_dim) + " start " + std::to_string(s.start_pos);

        auto rotated = run_in_every_order(config, [&](const LaunchConfig& c) {
            // Rope works in place, so each run gets a fresh copy of x.
            std::vector<float> out = x;
            expect_launch(launch(rope_f32, c, out.data(), cos.data(), sin.data(), s.seq_len, s.n_heads, s.head_dim,
                                 s.start_pos));
            return out;
        }, "rope " + what);
        expect_same_bits(rotated, rope_reference(x, nullptr, cos, sin, s), "rope " + what);

        auto fused = run_in_every_order(config, [&](const LaunchConfig& c) {
            std::vector<float> out = x;
            expect_launch(launch(fused_bias_rope_f32, c, out.data(), bias.data(), cos.data(), sin.data(), s.seq_len,
                                 s.n_heads, s.head_dim, s.start_pos));
            return out;
        }, "fused_bias_rope " + what);
        expect_same_bits(fused, rope_reference(x, &bias, cos, sin, s), "fused_bias_rope " + what);

        if (s.head_dim % 2 == 1) {  // the last element of every head is left as it was
            for (std::size_t at = s.head_dim - 1; at < n; at += s.head_dim) {
                EXPECT_EQ(bits_of(rotated[at]), bits_of(x[at]));
            }
        }
    }
}

TEST(ElementKernels, AdditionsEqualTheHostReference) {
    std::mt19937 random(3);
    // n = 3000 needs three 1024-thread blocks with a partial last block; n = 1 leaves 1023 threads
    // idle.
    for (int n : {1, 1000, 3000}) {
        const auto a = random_floats(static_cast<std::size_t>(n), random);
        const auto b = random_floats(static_cast<std::size_t>(n), random);
        const LaunchConfig config{{ceil_div(n, 1024), 1, 1}, {1024, 1, 1}, 0};
        auto sum = run_in_every_order(config, [&](const LaunchConfig& c) {
            std::vector<float> out(static_cast<std::size_t>(n), 7.0f);
            expect_launch(launch(vadd_f32, c, a.data(), b.data(), out.data(), n));
            return out;
        }, "vadd");
        std::vector<float> want(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) want[i] = a[i] + b[i];
        expect_same_bits(sum, want, "vadd n " + std::to_string(n));
    }
    for (auto [rows, cols] : {std::pair{3, 4}, std::pair{5, 96}, std::pair{7, 300}}) {
        const auto x = random_floats(static_cast<std::size_t>(rows) * cols, random);
        const auto bias = random_floats(static_cast<std::size_t>(cols), random);
        const LaunchConfig config{{ceil_div(static_cast<long long>(rows) * cols, 1024), 1, 1}, {1024, 1, 1}, 0};
        auto added = run_in_every_order(config, [&](const LaunchConfig& c) {
            std::vector<float> out = x;
            expect_launch(launch(bias_add_f32, c, out.data(), bias.data(), rows, cols));
            return out;
        }, "bias_add");
        std::vector<float> want = x;
        // The bias broadcasts along columns: flat index i uses bias[i % cols].
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = want[i] + bias[i % cols];
        expect_same_bits(added, want, "bias_add cols " + std::to_string(cols));
        if (rows == 3 && cols == 4) {
            // In the 3 × 4 case, flat index 9 is row 2, column 1, so it must take bias[1].
            EXPECT_EQ(bits_of(added[9]), bits_of(x[9] + bias[1]));
        }
    }
}

// Within 4 units in the last place of a double-precision g * up / (1 + exp(-g)); the kernel's
// exponential is the platform's single-precision one (here the host's, on the GPU CUDA's).
TEST(ElementKernels, SiluProductWithinFourUlpsOfTheExactValue) {
    std::mt19937 random(4);
    auto gate = random_floats(1000, random, 12.0f);
    auto up = random_floats(1000, random, 3.0f);
    // A zero gate makes g × sigmoid(g) exactly 0, whatever the exponential returns.
    gate[0] = 0.0f;
    gate[1] = -200.0f;  // exp(200) overflows: the product is 0
    // A single 1024-thread block covers all 1000 elements.
    const LaunchConfig config{{1, 1, 1}, {1024, 1, 1}, 0};
    auto out = run_in_every_order(config, [&](const LaunchConfig& c) {
        std::vector<float> g = gate;
        // silu_mul writes its result into the gate array, so each run works on a copy.
        expect_launch(launch(silu_mul_f32, c, g.data(), up.data(), static_cast<int>(g.size())));
        return g;
    }, "silu_mul");
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    for (std::size_t i = 2; i < out.size(); ++i) {
        const double g = gate[i];
        // The reference is computed in double, so its own rounding is far below the float
        // tolerance.
        const double want = static_cast<double>(up[i]) * (g / (1.0 + std::exp(-g)));
        // One unit in the last place at the reference's magnitude: the gap from the float nearest
        // |want| to the next float up. For |want| near 1 this is 2^-23.
        const double ulp = std::nextafter(static_cast<float>(std::fabs(want)), INFINITY) - std::fabs(static_cast<float>(want));
        EXPECT_LE(std::fabs(out[i] - want), 4 * ulp) << "gate " << gate[i] << " up " << up[i];
    }
}

}  // namespace
}  // namespace kestrune::test
