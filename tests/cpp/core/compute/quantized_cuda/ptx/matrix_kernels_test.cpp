// The quantized matrix kernels in the emulation harness: the 32-bit, dp4a and tensor-core
// products and the activation quantizer equal, bit for bit, host implementations that follow the
// kernels' order of operations; and each product agrees with the product of the engine's own
// dequantized weights, within rounding for the 32-bit kernels and within the error the 8-bit
// activations imply for the others.
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "kestrune_core/src/quant/dequantize.h"
#include "kestrune_core/src/quant/ggml_type.h"
#include "kestrune_core/src/quant/half.h"
#include "tests/cpp/core/fake_gpu/kernel_test_support.h"

namespace kestrune::test {
namespace {

using core::GgmlType;
using Bytes = std::vector<unsigned char>;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// A half with a random mantissa and a value between 2^-7 and 2^-3.
unsigned short random_half(std::mt19937& random) {
    return static_cast<unsigned short>((std::uniform_int_distribution<int>(8, 12)(random) << 10) |
                                       std::uniform_int_distribution<int>(0, 1023)(random));
}

Bytes random_weights(GgmlType type, int rows, int blocks_per_row, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    const std::size_t blocks = static_cast<std::size_t>(rows) * blocks_per_row;
    Bytes bytes;
    for (std::size_t i = 0; i < blocks; ++i) {
        if (type == GgmlType::Q4K) {
            BlockQ4K b;
            b.d = random_half(random);
            b.dmin = random_half(random);
            for (auto& s : b.scales) s = static_cast<unsigned char>(byte(random));
            for (auto& q : b.qs) q = static_cast<unsigned char>(byte(random));
            bytes.insert(bytes.end(), reinterpret_cast<unsigned char*>(&b), reinterpret_cast<unsigned char*>(&b + 1));
        } else {
            BlockQ6K b;
            for (auto& q : b.ql) q = static_cast<unsigned char>(byte(random));
            for (auto& q : b.qh) q = static_cast<unsigned char>(byte(random));
            for (auto& s : b.scales) s = static_cast<signed char>(byte(random) - 128);
            b.d = random_half(random);
            bytes.insert(bytes.end(), reinterpret_cast<unsigned char*>(&b), reinterpret_cast<unsigned char*>(&b + 1));
        }
    }
    return bytes;
}

template <class Block>
Block block_at(const Bytes& w, int blocks_per_row, int row, int sb) {
    Block b;
    std::memcpy(&b, w.data() + (static_cast<std::size_t>(row) * blocks_per_row + sb) * sizeof(Block), sizeof b);
    return b;
}

struct ScaleMin {
    float scale;
    float min;
};

// Sub-block j's 6-bit scale and minimum, as floats.
ScaleMin q4k_scale_min(const BlockQ4K& b, int j) {
    const unsigned char* s = b.scales;
    if (j < 4) return {static_cast<float>(s[j] & 63), static_cast<float>(s[j + 4] & 63)};
    return {static_cast<float>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4)),
            static_cast<float>((s[j + 4] >> 4) | ((s[j] >> 6) << 4))};
}

int q4k_nibble(const BlockQ4K& b, int g, int c) {
    const int byte = b.qs[32 * (g / 2) + c];
    return g % 2 == 0 ? byte & 15 : byte >> 4;
}

// The partial of one super-block: fma over its elements below `valid` in the kernels' order.
float q4k_partial(const BlockQ4K& b, const float* x, int valid) {
    const float d = core::half_to_float(b.d);
    const float dmin = core::half_to_float(b.dmin);
    float partial = 0.0f;
    for (int c = 0; c < 4; ++c) {
        for (int l = 0; l < 32; ++l) {
            for (int high = 0; high < 2; ++high) {
                const int e = 64 * c + 32 * high + l;
                if (e >= valid) continue;
                const ScaleMin sm = q4k_scale_min(b, 2 * c + high);
                const float value = (d * sm.scale) * static_cast<float>(q4k_nibble(b, 2 * c + high, l)) - dmin * sm.min;
                partial = std::fma(x[e], value, partial);
            }
        }
    }
    return partial;
}

float q6k_partial(const BlockQ6K& b, const float* x, int valid) {
    const float d = core::half_to_float(b.d);
    float partial = 0.0f;
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const int hb = b.qh[32 * h + l];
            const int la = b.ql[64 * h + l];
            const int lb = b.ql[64 * h + 32 + l];
            const int q[4] = {(la & 15) | ((hb & 3) << 4), (lb & 15) | (((hb >> 2) & 3) << 4),
                              (la >> 4) | (((hb >> 4) & 3) << 4), (lb >> 4) | (((hb >> 6) & 3) << 4)};
            for (int k = 0; k < 4; ++k) {
                if (128 * h + 32 * k + l >= valid) continue;
                const float value = (d * static_cast<float>(b.scales[8 * h + l / 16 + 2 * k])) * static_cast<float>(q[k] - 32);
                partial = std::fma(x[128 * h + 32 * k + l], value, partial);
            }
        }
    }
    return partial;
}

struct Shape {
    int M;
    int N;
    int K;
    int blocks_per_row;
};

std::string describe(const Shape& s) {
    return "M " + std::to_string(s.M) + " N " + std::to_string(s.N) + " K " + std::to_string(s.K);
}

// y of a warp-per-row kernel: lane l adds the values of super-blocks l, l + 32, ...; the warp tree.
template <class SuperBlockValue>
std::vector<float> warp_per_row_reference(const Shape& s, SuperBlockValue value) {
    std::vector<float> y(static_cast<std::size_t>(s.M) * s.N);
    for (int t = 0; t < s.M; ++t) {
        for (int r = 0; r < s.N; ++r) {
            std::array<float, 32> lanes{};
            for (int sb = 0; sb < s.blocks_per_row; ++sb) lanes[sb % 32] = lanes[sb % 32] + value(t, r, sb);
            y[static_cast<std::size_t>(t) * s.N + r] = warp_tree_total(lanes);
        }
    }
    return y;
}

std::vector<float> f32_matmul_reference(GgmlType type, const Bytes& w, const std::vector<float>& x, const Shape& s) {
    return warp_per_row_reference(s, [&](int t, int r, int sb) {
        const float* xs = x.data() + static_cast<std::size_t>(t) * s.K + 256 * sb;
        const int valid = std::min(256, s.K - 256 * sb);
        return type == GgmlType::Q4K ? q4k_partial(block_at<BlockQ4K>(w, s.blocks_per_row, r, sb), xs, valid)
                                     : q6k_partial(block_at<BlockQ6K>(w, s.blocks_per_row, r, sb), xs, valid);
    });
}

signed char round_to_byte(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<signed char>(std::round(std::clamp(v, -127.0f, 127.0f)));
}

std::vector<Q8ActivationBlock> quantize_reference(const std::vector<float>& x, int rows, int K) {
    const int nb = (K + 31) / 32;
    std::vector<Q8ActivationBlock> out(static_cast<std::size_t>(rows) * nb);
    for (int t = 0; t < rows; ++t) {
        for (int b = 0; b < nb; ++b) {
            auto value = [&](int i) { return 32 * b + i < K ? x[static_cast<std::size_t>(t) * K + 32 * b + i] : 0.0f; };
            // A NaN or infinity makes the block's amax, and so d, the inverse and s, NaN.
            float amax = 0.0f;
            for (int i = 0; i < 32; ++i) {
                if (!std::isfinite(value(i))) {
                    amax = nan_value;
                    break;
                }
                if (std::fabs(value(i)) > amax) amax = std::fabs(value(i));
            }
            Q8ActivationBlock& block = out[static_cast<std::size_t>(t) * nb + b];
            block.d = amax / 127.0f;
            const float inv = amax == 0.0f ? 0.0f : 127.0f / amax;
            block.s = 0.0f;
            for (int i = 0; i < 32; ++i) {
                block.q[i] = round_to_byte(inv * value(i));
                block.s = std::fma(block.d, static_cast<float>(block.q[i]), block.s);
            }
        }
    }
    return out;
}

// The exact integer sum of sub-block g's nibbles times the activation block's bytes.
int sub_block_sum(const BlockQ4K& b, int g, const Q8ActivationBlock& a) {
    int sum = 0;
    for (int c = 0; c < 32; ++c) sum += q4k_nibble(b, g, c) * a.q[c];
    return sum;
}

std::vector<float> dp4a_reference(const Bytes& w, const std::vector<Q8ActivationBlock>& a, const Shape& s) {
    const int nb = (s.K + 31) / 32;
    return warp_per_row_reference(s, [&](int t, int r, int sb) {
        const BlockQ4K b = block_at<BlockQ4K>(w, s.blocks_per_row, r, sb);
        const float d = core::half_to_float(b.d);
        const float dmin = core::half_to_float(b.dmin);
        float sum = 0.0f;
        for (int g = 0; g < 8; ++g) {
            const Q8ActivationBlock& block = a[static_cast<std::size_t>(t) * nb + 8 * sb + g];
            const ScaleMin sm = q4k_scale_min(b, g);
            const float term = ((d * sm.scale) * block.d) * static_cast<float>(sub_block_sum(b, g, block)) -
                               (dmin * sm.min) * block.s;
            sum = sum + term;
        }
        return sum;
    });
}

// One running accumulator per output over super-blocks and sub-blocks; activation blocks beyond
// nb count as zero.
std::vector<float> mma_reference(const Bytes& w, const std::vector<Q8ActivationBlock>& a, const Shape& s) {
    const int nb = (s.K + 31) / 32;
    const Q8ActivationBlock zero{};
    std::vector<float> y(static_cast<std::size_t>(s.M) * s.N);
    for (int m = 0; m < s.M; ++m) {
        for (int n = 0; n < s.N; ++n) {
            float acc = 0.0f;
            for (int sb = 0; sb < s.blocks_per_row; ++sb) {
                const BlockQ4K b = block_at<BlockQ4K>(w, s.blocks_per_row, n, sb);
                const float d = core::half_to_float(b.d);
                const float dmin = core::half_to_float(b.dmin);
                for (int g = 0; g < 8; ++g) {
                    const int index = 8 * sb + g;
                    const Q8ActivationBlock& block = index < nb ? a[static_cast<std::size_t>(m) * nb + index] : zero;
                    const ScaleMin sm = q4k_scale_min(b, g);
                    const float c = static_cast<float>(sub_block_sum(b, g, block));
                    acc = (((d * sm.scale) * block.d) * c - (dmin * sm.min) * block.s) + acc;
                }
            }
            y[static_cast<std::size_t>(m) * s.N + n] = acc;
        }
    }
    return y;
}

// Activations with a NaN in the last row (when there are two rows or more).
std::vector<float> activations(const Shape& s, std::mt19937& random) {
    auto x = random_floats(static_cast<std::size_t>(s.M) * s.K, random);
    if (s.M >= 2) x[static_cast<std::size_t>(s.M - 1) * s.K + s.K / 3] = nan_value;
    return x;
}

// The product of the engine's dequantized weights, with the bound each output may differ by:
// rounding for 32-bit activations (quantized = false), or half an activation step per element
// for 8-bit activations (the step of each 32-value block is its d).
struct Dequantized {
    std::vector<double> y;
    std::vector<double> bound;
    std::vector<double> magnitude;  // sum of |w x|: the scale of the rounding errors
};

Dequantized dequantized_product(GgmlType type, const Bytes& w, const std::vector<float>& x, const Shape& s,
                                const std::vector<Q8ActivationBlock>* blocks) {
    const std::size_t row = static_cast<std::size_t>(s.blocks_per_row) * 256;
    auto weights = core::dequantize(std::span<const std::uint8_t>(w.data(), w.size()), type, s.N * row);
    EXPECT_TRUE(weights.ok());
    const int nb = (s.K + 31) / 32;
    Dequantized out{std::vector<double>(static_cast<std::size_t>(s.M) * s.N), {}, {}};
    out.bound = out.y;
    out.magnitude = out.y;
    for (int t = 0; t < s.M; ++t) {
        for (int r = 0; r < s.N; ++r) {
            double sum = 0;
            double magnitude = 0;
            double step_error = 0;
            for (int e = 0; e < s.K; ++e) {
                const double wv = weights.value()[r * row + e];
                const double xv = x[static_cast<std::size_t>(t) * s.K + e];
                sum += wv * xv;
                magnitude += std::fabs(wv * xv);
                if (blocks != nullptr) step_error += std::fabs(wv) * (*blocks)[static_cast<std::size_t>(t) * nb + e / 32].d / 2;
            }
            out.y[static_cast<std::size_t>(t) * s.N + r] = sum;
            out.bound[static_cast<std::size_t>(t) * s.N + r] = 1e-5 * magnitude + 1.001 * step_error + 1e-30;
            out.magnitude[static_cast<std::size_t>(t) * s.N + r] = magnitude;
        }
    }
    return out;
}

// Outputs whose exact product is NaN (their activations hold a NaN) must be NaN.
void expect_near_dequantized(const std::vector<float>& y, const Dequantized& want, const Shape& s,
                             const std::string& what) {
    for (int t = 0; t < s.M; ++t) {
        for (int r = 0; r < s.N; ++r) {
            const std::size_t at = static_cast<std::size_t>(t) * s.N + r;
            if (std::isnan(want.y[at])) {
                EXPECT_TRUE(std::isnan(y[at])) << what << " token " << t;
                continue;
            }
            EXPECT_LE(std::fabs(y[at] - want.y[at]), want.bound[at]) << what << " token " << t << " row " << r;
        }
    }
}

std::vector<float> run_f32_matmul(GgmlType type, const LaunchConfig& config, const Bytes& w, const std::vector<float>& x,
                                  const Shape& s) {
    std::vector<float> y(static_cast<std::size_t>(s.M) * s.N, 7.0f);
    expect_launch(launch(type == GgmlType::Q4K ? q4k_matmul_f32 : q6k_matmul_f32, config, w.data(), x.data(), y.data(),
                         s.M, s.N, s.K, s.blocks_per_row));
    return y;
}

TEST(MatrixKernels, ThirtyTwoBitProductsEqualTheHostOrderAndTheDequantizedProduct) {
    // K = 300: a super-block past K; 12288 staged, 12544 read from global memory; 40 super-blocks
    // per row: lanes take two.
    const Shape shapes[] = {{3, 5, 512, 2}, {2, 7, 300, 2}, {1, 5, 12288, 48}, {1, 5, 12544, 49}, {2, 9, 10240, 40}};
    std::mt19937 random(10);
    for (GgmlType type : {GgmlType::Q4K, GgmlType::Q6K}) {
        for (const Shape& s : shapes) {
            const Bytes w = random_weights(type, s.N, s.blocks_per_row, random);
            const auto x = activations(s, random);
            const unsigned shared = 4 * s.K <= 49152 ? 4u * static_cast<unsigned>(s.K) : 0u;
            const LaunchConfig config{{ceil_div(s.N, 4), static_cast<unsigned>(s.M), 1}, {128, 1, 1}, shared};
            const std::string what = std::string(type == GgmlType::Q4K ? "q4k " : "q6k ") + describe(s);
            const auto y = run_in_every_order(config, [&](const LaunchConfig& c) {
                return run_f32_matmul(type, c, w, x, s);
            }, what);
            expect_same_bits(y, f32_matmul_reference(type, w, x, s), what);
            expect_near_dequantized(y, dequantized_product(type, w, x, s, nullptr), s, what);
        }
    }
}

std::vector<Q8ActivationBlock> run_quantize(const LaunchConfig& config, const std::vector<float>& x, int rows, int K) {
    const int nb = (K + 31) / 32;
    std::vector<Q8ActivationBlock> out(static_cast<std::size_t>(rows) * nb);
    std::memset(out.data(), 0x5a, out.size() * sizeof(Q8ActivationBlock));
    expect_launch(launch(quantize_q8_1, config, x.data(), out.data(), rows, K, nb));
    return out;
}

std::vector<float> as_floats(const std::vector<Q8ActivationBlock>& blocks) {
    std::vector<float> floats(blocks.size() * 10);
    std::memcpy(floats.data(), blocks.data(), blocks.size() * sizeof(Q8ActivationBlock));
    return floats;
}

TEST(MatrixKernels, QuantizerEqualsTheHostOrder) {
    std::mt19937 random(11);
    for (auto [rows, K] : {std::pair{3, 300}, std::pair{2, 10240}, std::pair{1, 32}}) {
        auto x = random_floats(static_cast<std::size_t>(rows) * K, random, 3.0f);
        x[5] = nan_value;
        const LaunchConfig config{{static_cast<unsigned>(rows), 1, 1}, {256, 1, 1}, 0};
        const auto blocks = run_in_every_order(config, [&](const LaunchConfig& c) {
            return as_floats(run_quantize(c, x, rows, K));
        }, "quantize_q8_1 K " + std::to_string(K));
        expect_same_bits(blocks, as_floats(quantize_reference(x, rows, K)), "quantize_q8_1 K " + std::to_string(K));
    }
}

TEST(MatrixKernels, QuantizerEdgeValues) {
    // Two rows of K = 190, six blocks each. Row 0: block 0: amax 127, so the scale step is 1 and
    // halves round away from zero; block 1: zeros; block 2: a NaN beside ordinary values; block 3:
    // amax 1e-38, whose inverse overflows; block 4: +inf beside ordinary values; block 5, of 30
    // values, finite (the NaN just beyond K is row 1's first value). Row 1: block 2 ends with -inf.
    constexpr int K = 190;
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x(2 * K, 0.0f);
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[64] = nan_value;
    x[65] = -4.0f;
    x[96] = 1e-38f;
    x[97] = -1e-38f;
    x[128] = 3.0f;
    x[129] = inf;
    x[170] = 2.0f;
    x[K] = nan_value;
    x[K + 1] = 5.0f;
    x[K + 95] = -inf;
    const LaunchConfig config{{2, 1, 1}, {256, 1, 1}, 0};
    run_in_every_order(config, [&](const LaunchConfig& c) { return as_floats(run_quantize(c, x, 2, K)); },
                       "quantizer edge values");
    const auto blocks = run_quantize(config, x, 2, K);
    ASSERT_EQ(blocks.size(), 12u);
    EXPECT_EQ(blocks[0].d, 1.0f);
    EXPECT_EQ(blocks[0].q[1], 3);
    EXPECT_EQ(blocks[0].q[2], -3);
    EXPECT_EQ(blocks[1].d, 0.0f);
    EXPECT_EQ(blocks[1].s, 0.0f);
    for (signed char q : blocks[1].q) EXPECT_EQ(q, 0);
    EXPECT_EQ(blocks[3].q[0], 127);
    EXPECT_EQ(blocks[3].q[1], -127);
    EXPECT_EQ(blocks[5].d, 2.0f / 127.0f);
    EXPECT_EQ(blocks[5].q[10], 127);
    EXPECT_EQ(blocks[6 + 1].d, 0.0f);  // row 1, block 1: zeros
    // A block holding a NaN or an infinity: NaN scale and sum, so every product with it is NaN.
    for (int b : {2, 4, 6 + 0, 6 + 2}) {
        EXPECT_TRUE(std::isnan(blocks[b].d)) << "block " << b << " d " << blocks[b].d;
        EXPECT_TRUE(std::isnan(blocks[b].s)) << "block " << b << " s " << blocks[b].s;
        for (signed char q : blocks[b].q) EXPECT_EQ(q, 0) << "block " << b;
    }
}

using Q8Product = void (*)(const unsigned char*, const Q8ActivationBlock*, float*, int, int, int, int);

std::vector<float> run_q8_product(Q8Product kernel, const LaunchConfig& config, const Bytes& w,
                                  const std::vector<Q8ActivationBlock>& blocks, const Shape& s) {
    std::vector<float> y(static_cast<std::size_t>(s.M) * s.N, 7.0f);
    expect_launch(launch(kernel, config, w.data(), blocks.data(), y.data(), s.M, s.N, s.K, s.blocks_per_row));
    return y;
}

TEST(MatrixKernels, EightBitProductsEqualTheHostOrderAndTheDequantizedProduct) {
    // Rows and tokens not multiples of the tiles: 4 rows per dp4a block, 64 x 64 per MMA block.
    const Shape shapes[] = {{3, 5, 512, 2}, {65, 100, 256, 1}, {1, 5, 256, 1}, {2, 70, 768, 3}, {2, 9, 10240, 40}};
    std::mt19937 random(12);
    for (const Shape& s : shapes) {
        const Bytes w = random_weights(GgmlType::Q4K, s.N, s.blocks_per_row, random);
        const auto x = activations(s, random);
        const auto blocks = quantize_reference(x, s.M, s.K);
        expect_same_bits(as_floats(run_quantize({{static_cast<unsigned>(s.M), 1, 1}, {256, 1, 1}, 0}, x, s.M, s.K)),
                         as_floats(blocks), "quantize_q8_1 " + describe(s));
        // The NaN's block has a NaN scale: its token's outputs are NaN, as the exact product's.
        const Dequantized exact = dequantized_product(GgmlType::Q4K, w, x, s, &blocks);

        const LaunchConfig dp4a_config{{ceil_div(s.N, 4), static_cast<unsigned>(s.M), 1}, {128, 1, 1}, 0};
        const auto dp4a = run_in_every_order(dp4a_config, [&](const LaunchConfig& c) {
            return run_q8_product(q4k_matmul_dp4a, c, w, blocks, s);
        }, "dp4a " + describe(s));
        expect_same_bits(dp4a, dp4a_reference(w, blocks, s), "dp4a " + describe(s));
        expect_near_dequantized(dp4a, exact, s, "dp4a " + describe(s));

        if (s.K > 2048) continue;  // the MMA tiles cost the harness more; the smaller shapes cover them
        const LaunchConfig mma_config{{ceil_div(s.N, 64), ceil_div(s.M, 64), 1}, {256, 1, 1}, 11264};
        const auto mma = run_in_every_order(mma_config, [&](const LaunchConfig& c) {
            return run_q8_product(q4k_matmul_mma, c, w, blocks, s);
        }, "mma " + describe(s));
        expect_same_bits(mma, mma_reference(w, blocks, s), "mma " + describe(s));
        expect_near_dequantized(mma, exact, s, "mma " + describe(s));
        // The same sums in another order of additions: equal up to rounding.
        for (std::size_t i = 0; i < mma.size(); ++i) {
            if (std::isnan(exact.y[i])) continue;  // both NaN: checked above
            EXPECT_LE(std::fabs(mma[i] - dp4a[i]), 1e-5 * exact.magnitude[i] + 1e-30) << describe(s) << " output " << i;
        }
    }
}

// The dp4a kernel reads the weights' nibbles a word at a time: weights two bytes off a word fail
// the launch, naming the kernel, the load and the address (the device would fault).
TEST(MatrixKernels, MisalignedWeightsFailTheDp4aLaunchNamingTheKernel) {
    const Shape s{1, 4, 256, 1};
    std::mt19937 random(13);
    const Bytes w = random_weights(GgmlType::Q4K, s.N, s.blocks_per_row, random);
    Bytes shifted(w.size() + 2);
    std::copy(w.begin(), w.end(), shifted.begin() + 2);
    const auto blocks = quantize_reference(random_floats(256, random), 1, 256);
    std::vector<float> y(4);
    const LaunchStatus status = launch(q4k_matmul_dp4a, {{1, 1, 1}, {128, 1, 1}}, shifted.data() + 2, blocks.data(),
                                       y.data(), s.M, s.N, s.K, s.blocks_per_row);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind("q4k_matmul_dp4a: block (0, 0, 0): a misaligned 4-byte access at ", 0), 0u)
        << status.error();
    EXPECT_NE(status.error().find("q4k_dp4a.cu:"), std::string::npos) << status.error();
    EXPECT_NE(status.error().find("address 0x"), std::string::npos) << status.error();
}

TEST(MatrixKernels, TensorCoreProductOfNoSuperBlocksIsZero) {
    const Shape s{3, 5, 0, 0};
    const Q8ActivationBlock none{};
    const unsigned char no_weights = 0;
    const auto y = run_in_every_order({{1, 1, 1}, {256, 1, 1}, 11264}, [&](const LaunchConfig& c) {
        std::vector<float> out(15, 7.0f);
        expect_launch(launch(q4k_matmul_mma, c, &no_weights, &none, out.data(), s.M, s.N, s.K, s.blocks_per_row));
        return out;
    }, "no super-blocks");
    for (float v : y) EXPECT_EQ(bits_of(v), 0u);
}

}  // namespace
}  // namespace kestrune::test
