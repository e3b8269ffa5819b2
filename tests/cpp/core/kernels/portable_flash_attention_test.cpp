// The portable flash-attention body through the CUDA prelude, compiled as host C++ and run in the
// emulation harness with the argument block the CUDA client passes: it equals host attention
// (attention_f32) within the exponential's rounding on a table of shapes, gives the same bits in
// every thread order, and its baked-in values are those the CUDA runtime derives.
#include <cmath>

#include "kestrune_core/src/attention.h"
#include "kestrune_core/src/kernels/cuda_source.h"
#include "kestrune_core/src/kernels/declarations.h"
#include "tests/cpp/core/fake_gpu/harness/portable_variants.h"
#include "tests/cpp/core/fake_gpu/kernel_test_support.h"

namespace kestrune::test {
namespace {

constexpr float bound = 2e-5f;

const PortableVariant& variant(std::uint32_t head_dim, std::uint32_t n_heads, std::uint32_t n_kv_heads) {
    for (const auto& v : portable_variants()) {
        if (v.values == std::vector<std::uint32_t>{head_dim, n_heads, n_kv_heads}) return v;
    }
    throw std::runtime_error("no harness variant for this head layout");
}

struct Shape {
    std::uint32_t head_dim, n_heads, n_kv_heads;
    std::uint32_t seq_len, kv_len, start_pos;
    bool causal;
};

std::string describe(const Shape& s) {
    return "head_dim " + std::to_string(s.head_dim) + ", heads " + std::to_string(s.n_heads) + "/" +
           std::to_string(s.n_kv_heads) + ", seq_len " + std::to_string(s.seq_len) + ", kv_len " +
           std::to_string(s.kv_len) + ", start_pos " + std::to_string(s.start_pos) + (s.causal ? ", causal" : "");
}

// One launch as the quantized pass makes it: workgroups (n_heads, rows), head_dim threads each.
// `rows` may exceed seq_len: those workgroups must write nothing.
std::vector<float> run_flash(const Shape& s, const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v, std::uint32_t rows, const LaunchConfig& order) {
    std::vector<float> out(static_cast<std::size_t>(rows) * s.n_heads * s.head_dim, 7.0f);
    const std::uint64_t pointers[] = {reinterpret_cast<std::uint64_t>(q.data()),
                                      reinterpret_cast<std::uint64_t>(k.data()),
                                      reinterpret_cast<std::uint64_t>(v.data()),
                                      reinterpret_cast<std::uint64_t>(out.data())};
    const auto seq_out = static_cast<std::uint32_t>(std::size_t{s.seq_len} * s.n_heads * s.head_dim);
    const std::uint32_t lengths[] = {static_cast<std::uint32_t>(q.size()), static_cast<std::uint32_t>(k.size()),
                                     static_cast<std::uint32_t>(v.size()), seq_out};
    const std::uint32_t scalars[] = {s.seq_len, s.kv_len, s.causal ? 1u : 0u, s.start_pos};
    std::vector<std::byte> block = kernels::kernel_arguments(pointers, lengths, scalars);
    void* const params[] = {block.data()};
    LaunchConfig config = order;
    config.grid = {s.n_heads, rows, 1};
    config.block = {s.head_dim, 1, 1};
    expect_launch(variant(s.head_dim, s.n_heads, s.n_kv_heads).launch(config, params));
    return out;
}

// Every harness variant is compiled from the source the CUDA client generates for its identity.
TEST(PortableFlashAttention, EveryVariantIsBuiltFromTheClientsSource) {
    ASSERT_FALSE(portable_variants().empty());
    for (const auto& v : portable_variants()) {
        kernels::KernelTask task;
        for (auto k : {kernels::Kernel::FlashAttention, kernels::Kernel::SiluMul, kernels::Kernel::Rmsnorm,
                       kernels::Kernel::Rope, kernels::Kernel::Softmax, kernels::Kernel::Matmul}) {
            if (kernels::declaration(k).name == v.kernel) task.kernel = k;
        }
        ASSERT_EQ(kernels::declaration(task.kernel).name, v.kernel);
        task.runtime = kernels::KernelRuntime::Cuda;
        task.workgroup_size = {v.workgroup_size.x, v.workgroup_size.y, v.workgroup_size.z};
        task.entry = kernels::entry_name(task.kernel);
        task.tensors.assign(v.tensors, kernels::TensorCompileArg{});
        task.values = v.values;
        auto source = kernels::cuda_source(task);
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(v.source, *source) << v.kernel;
        auto compiled = kernels::compiled_values(task.kernel, v.values);
        ASSERT_TRUE(compiled) << compiled.error();
        EXPECT_EQ(v.compiled, *compiled) << v.kernel;
        EXPECT_EQ(portable_variant_of_source(*source), &v);
    }
    EXPECT_EQ(portable_variant_of_source("// not a variant\n"), nullptr);
}

TEST(PortableFlashAttention, EqualsHostAttention) {
    const Shape shapes[] = {
        {64, 4, 1, 1, 1, 0, true},     // one row, one key: out is the value row
        {64, 4, 4, 3, 3, 0, true},     // a prompt of three rows
        {64, 4, 4, 3, 3, 0, false},    // every row sees every key
        {64, 32, 8, 2, 7, 5, true},    // two rows appended to five cached ones, group 4
        {64, 4, 2, 1, 12, 11, true},   // decoding at position 11, group 2
        {64, 4, 2, 3, 10, 7, true},    // three rows appended to seven
        {64, 4, 2, 2, 6, 1, false},    // not causal: the rows see keys past their positions
        {96, 6, 2, 4, 9, 5, true},     // head_dim 96, group 3
        {96, 6, 2, 1, 9, 8, true},     // one decoding step
        {128, 8, 2, 3, 5, 2, false},   // head_dim 128, not causal
        {128, 8, 2, 5, 12, 7, true},
    };
    std::mt19937 random(42);
    for (const Shape& s : shapes) {
        const auto q = random_floats(std::size_t{s.seq_len} * s.n_heads * s.head_dim, random);
        const auto k = random_floats(std::size_t{s.kv_len} * s.n_kv_heads * s.head_dim, random);
        const auto v = random_floats(std::size_t{s.kv_len} * s.n_kv_heads * s.head_dim, random);
        const std::uint32_t rows = s.seq_len + 1;  // one workgroup row past seq_len
        const auto got = run_in_every_order(
            {}, [&](const LaunchConfig& order) { return run_flash(s, q, k, v, rows, order); }, describe(s));
        auto want = core::attention_f32(q, k, v,
                                        {s.n_heads, s.n_kv_heads, s.head_dim, s.seq_len, s.kv_len, s.start_pos,
                                         s.causal});
        ASSERT_TRUE(want) << describe(s);
        const std::size_t n = want->data.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (!(std::fabs(got[i] - want->data[i]) <= bound)) {
                ADD_FAILURE() << describe(s) << ": value " << i << " is " << got[i] << ", want " << want->data[i];
                break;
            }
        }
        for (std::size_t i = n; i < got.size(); ++i) {
            if (got[i] != 7.0f) {
                ADD_FAILURE() << describe(s) << ": the row past seq_len was written at " << i;
                break;
            }
        }
    }
}

// A single visible key gives its value row exactly; with no keys every output is 0 / 0.
TEST(PortableFlashAttention, OneKeyGivesItsValueRowAndNoKeysGiveNan) {
    std::mt19937 random(7);
    const Shape one{64, 32, 8, 1, 1, 0, true};
    const auto q = random_floats(32 * 64, random);
    const auto k = random_floats(8 * 64, random);
    const auto v = random_floats(8 * 64, random);
    const auto out = run_flash(one, q, k, v, 1, {});
    for (std::uint32_t h = 0; h < 32; ++h) {
        for (std::uint32_t d = 0; d < 64; ++d) {
            ASSERT_EQ(bits_of(out[h * 64 + d]), bits_of(v[(h / 4) * 64 + d])) << "head " << h << " element " << d;
        }
    }
    const Shape none{64, 32, 8, 1, 0, 0, true};
    for (float x : run_flash(none, q, {}, {}, 1, {})) ASSERT_TRUE(std::isnan(x));
}

}  // namespace
}  // namespace kestrune::test
