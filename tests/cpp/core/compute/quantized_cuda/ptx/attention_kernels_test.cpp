// The two attention kernels in the emulation harness, against a double-precision softmax
// attention: within 2e-5 of it for values in [-1, 1] (the kernels use the single-precision
// exponential); exactly where the arithmetic is exact (one visible position).
#include <cmath>
#include <limits>

#include "kestrune_core/src/attention.h"
#include "tests/cpp/core/fake_gpu/kernel_test_support.h"

namespace kestrune::test {
namespace {

// This absolute bound is shared by every near comparison against the double-precision reference
// and the host attention.
constexpr double bound = 2e-5;

// The query-head count must be a multiple of the key/value-head count for the grouping below.
struct Heads {
    int n_heads;
    int n_kv_heads;
    int head_dim;
};

// Softmax attention of query row (position, head) over cached positions 0 .. visible - 1.
std::vector<double> attention_reference(const float* q, const std::vector<float>& k, const std::vector<float>& v,
                                        const Heads& s, int head, int visible) {
    // Query heads are grouped onto key/value heads. With 32 heads over 8 kv heads, each group has
    // 4, so head 29 reads kv head 29 / 4 = 7.
    const int kv_head = head / (s.n_heads / s.n_kv_heads);
    // k and v are position-major: each position holds n_kv_heads rows of head_dim values. With 8
    // kv heads of 64, one position spans 512 floats.
    const std::size_t stride = static_cast<std::size_t>(s.n_kv_heads) * s.head_dim;
    std::vector<double> scores(visible);
    // The top score is subtracted before exp so each weight is at most 1. If every score is -inf,
    // then score - top is NaN, which is the NaN the -inf test expects.
    double top = -INFINITY;
    for (int p = 0; p < visible; ++p) {
        double dot = 0;
        for (int d = 0; d < s.head_dim; ++d) dot += static_cast<double>(q[d]) * k[p * stride + kv_head * s.head_dim + d];
        // Scores are scaled by 1 / sqrt(head_dim), which is 1/8 for head_dim 64.
        scores[p] = dot / std::sqrt(static_cast<double>(s.head_dim));
        top = std::max(top, scores[p]);
    }
    double total = 0;
    // Each score is replaced in place by its exponential while the total is accumulated.
    for (double& score : scores) total += score = std::exp(score - top);
    std::vector<double> out(s.head_dim, 0.0);
    for (int p = 0; p < visible; ++p)
        for (int d = 0; d < s.head_dim; ++d) out[d] += scores[p] / total * v[p * stride + kv_head * s.head_dim + d];
    return out;
}

// The check stops at the first bad value, so a wrong head adds one failure rather than head_dim
// failures.
void expect_near_reference(const std::vector<float>& got, std::size_t at, const std::vector<double>& want,
                           const std::string& what) {
    for (std::size_t d = 0; d < want.size(); ++d) {
        // The negated <= makes a NaN fail, because every comparison with NaN is false.
        if (!(std::fabs(got[at + d] - want[d]) <= bound)) {  // NaN fails too
            ADD_FAILURE() << what << ": value " << d << " is " << got[at + d] << ", want " << want[d];
            return;
        }
    }
}

struct DecodeCase {
    Heads heads;
    int kv_len;
    unsigned threads;
};

std::vector<float> run_decode(const LaunchConfig& config, const std::vector<float>& q, const std::vector<float>& k,
                              const std::vector<float>& v, const Heads& s, int kv_len) {
    // The output is prefilled with 7.0, so entries a kernel never writes stay visible. The
    // large-head check relies on this.
    std::vector<float> out(static_cast<std::size_t>(s.n_heads) * s.head_dim, 7.0f);
    expect_launch(launch(decode_attention_f32, config, q.data(), k.data(), v.data(), out.data(), s.n_heads,
                         s.n_kv_heads, s.head_dim, kv_len));
    return out;
}

LaunchConfig decode_config(const Heads& s, unsigned threads) {
    // The launch uses one block per head and `threads` threads per block. Each thread gets
    // head_dim floats of shared memory plus 8 bytes: for 32 threads and head_dim 64 that is 32 *
    // 264 = 8448 bytes.
    return {{static_cast<unsigned>(s.n_heads), 1, 1}, {threads, 1, 1}, threads * (4u * s.head_dim + 8u)};
}

TEST(AttentionKernels, DecodeMatchesSoftmaxAttention) {
    // The cases cover grouped heads (32/8, 8/2, 6/3), thread counts that are not powers of two
    // (33, 96), a single thread, and 128 threads for only 3 positions.
    const DecodeCase cases[] = {
        {{4, 4, 64}, 100, 32}, {{32, 8, 96}, 37, 96}, {{8, 2, 128}, 100, 64},
        {{2, 1, 64}, 5, 1},    {{4, 2, 64}, 3, 128},  {{6, 3, 96}, 50, 33},
    };
    std::mt19937 random(5);
    for (const DecodeCase& c : cases) {
        const Heads& s = c.heads;
        const std::size_t kv = static_cast<std::size_t>(c.kv_len) * s.n_kv_heads * s.head_dim;
        const auto q = random_floats(static_cast<std::size_t>(s.n_heads) * s.head_dim, random, 3.0f);
        const auto k = random_floats(kv, random);
        const auto v = random_floats(kv, random);
        const std::string what = "decode heads " + std::to_string(s.n_heads) + "/" + std::to_string(s.n_kv_heads) +
                                 " head_dim " + std::to_string(s.head_dim) + " threads " + std::to_string(c.threads);
        const auto out = run_in_every_order(decode_config(s, c.threads), [&](const LaunchConfig& config) {
            return run_decode(config, q, k, v, s, c.kv_len);
        }, what);
        // Each head's row, starting at h * head_dim, is checked against the reference over all
        // kv_len positions.
        for (int h = 0; h < s.n_heads; ++h) {
            const std::size_t at = static_cast<std::size_t>(h) * s.head_dim;
            expect_near_reference(out, at, attention_reference(q.data() + at, k, v, s, h, c.kv_len), what);
        }
    }
}

// One position: the output is exactly the value row of the head's key/value head, also when
// threads without positions take part in the merge; heads 0..3 read kv head 0, 28..31 head 7.
TEST(AttentionKernels, DecodeOfOnePositionIsItsValueRow) {
    const Heads s{32, 8, 64};
    std::mt19937 random(6);
    const auto q = random_floats(32 * 64, random);
    const auto k = random_floats(8 * 64, random);
    const auto v = random_floats(8 * 64, random);
    // With one position the only weight is exp(0) / 1 = 1, so the row must match the value row bit
    // for bit at every thread count.
    for (unsigned threads : {1u, 32u, 96u}) {
        const auto out = run_in_every_order(decode_config(s, threads), [&](const LaunchConfig& c) {
            return run_decode(c, q, k, v, s, 1);
        }, "one position");
        for (int h = 0; h < 32; ++h) {
            const std::vector<float> row(out.begin() + h * 64, out.begin() + (h + 1) * 64);
            // v holds a single position, so kv head j's value row starts at j * 64.
            const std::vector<float> value(v.begin() + (h / 4) * 64, v.begin() + (h / 4 + 1) * 64);
            expect_same_bits(row, value, "head " + std::to_string(h) + " threads " + std::to_string(threads));
        }
    }
}

// Each thread's sums need head_dim floats of shared memory: a launch given less fails, naming the
// kernel, instead of writing past the end.
TEST(AttentionKernels, DecodeWithTooLittleSharedMemoryFailsNamingTheKernel) {
    const Heads s{2, 1, 64};
    std::mt19937 random(7);
    const auto q = random_floats(2 * 64, random);
    const auto kv = random_floats(10 * 64, random);
    std::vector<float> out(2 * 64);
    // A shortfall of 4 bytes takes away one float. The second shortfall takes away half of what
    // the per-thread sums need: 32 * 4 * 64 / 2 = 4096 bytes of the 8448.
    for (unsigned short_by : {4u, 32u * 4u * 64u / 2u}) {
        LaunchConfig config = decode_config(s, 32);
        config.shared_bytes -= short_by;
        const LaunchStatus status = launch(decode_attention_f32, config, q.data(), kv.data(), kv.data(), out.data(),
                                           s.n_heads, s.n_kv_heads, s.head_dim, 10);
        ASSERT_FALSE(status.ok());
        // rfind at position 0 returning 0 means the error text starts with the kernel name.
        EXPECT_EQ(status.error().rfind("decode_attention_f32: block (", 0), 0u) << status.error();
        // The message quotes the reduced size: 8444 bytes when short by 4.
        EXPECT_NE(status.error().find("a write outside the " + std::to_string(config.shared_bytes) +
                                      " bytes of dynamic shared memory"),
                  std::string::npos)
            << status.error();
    }
}

// A chunk of query positions begins at start_pos, in a cache of kv_len positions.
struct PrefillCase {
    Heads heads;
    int chunk;
    int kv_len;
    int start_pos;
    unsigned threads;
};

std::vector<float> run_prefill(const LaunchConfig& config, const std::vector<float>& q, const std::vector<float>& k,
                               const std::vector<float>& v, const PrefillCase& c) {
    const Heads& s = c.heads;
    // The output holds chunk rows, each n_heads * head_dim long, prefilled with 7.0.
    std::vector<float> out(static_cast<std::size_t>(c.chunk) * s.n_heads * s.head_dim, 7.0f);
    expect_launch(launch(prefill_attention_f32, config, q.data(), k.data(), v.data(), out.data(), s.n_heads,
                         s.n_kv_heads, s.head_dim, c.chunk, c.kv_len, c.start_pos));
    return out;
}

LaunchConfig prefill_config(const PrefillCase& c) {
    // The grid has one block per (head, chunk position). Shared memory is one float per thread
    // plus 8 bytes, independent of head_dim, unlike decode.
    return {{static_cast<unsigned>(c.heads.n_heads), static_cast<unsigned>(c.chunk), 1}, {c.threads, 1, 1},
            4u * c.threads + 8u};
}

TEST(AttentionKernels, PrefillMatchesCausalSoftmaxAttention) {
    // The cases include chunks ending the cache mid-way (start 4 of 9), a chunk at the start
    // (start 0), 256 threads for head_dim 128, 16 threads for head_dim 64, and a single thread.
    const PrefillCase cases[] = {
        {{4, 2, 64}, 5, 9, 4, 32},   {{2, 2, 96}, 3, 3, 0, 96},  {{2, 1, 128}, 2, 4, 2, 256},
        {{2, 2, 64}, 4, 5, 3, 16},   {{6, 3, 96}, 3, 40, 37, 48}, {{2, 1, 64}, 2, 2, 0, 1},
    };
    std::mt19937 random(7);
    for (const PrefillCase& c : cases) {
        const Heads& s = c.heads;
        const std::size_t kv = static_cast<std::size_t>(c.kv_len) * s.n_kv_heads * s.head_dim;
        const auto q = random_floats(static_cast<std::size_t>(c.chunk) * s.n_heads * s.head_dim, random, 3.0f);
        const auto k = random_floats(kv, random);
        const auto v = random_floats(kv, random);
        const std::string what = "prefill head_dim " + std::to_string(s.head_dim) + " start " +
                                 std::to_string(c.start_pos) + " threads " + std::to_string(c.threads);
        const auto out = run_in_every_order(prefill_config(c), [&](const LaunchConfig& config) {
            return run_prefill(config, q, k, v, c);
        }, what);
        for (int i = 0; i < c.chunk; ++i) {
            // The causal limit: chunk row i sits at start_pos + i and sees positions 0 through
            // start_pos + i, capped at kv_len. In the first case row 0 sees 5 positions and row 4
            // sees 9.
            const int visible = std::min(i + c.start_pos + 1, c.kv_len);
            for (int h = 0; h < s.n_heads; ++h) {
                // q and out share the layout (i * n_heads + h) * head_dim, so the same offset
                // selects the query and its output.
                const std::size_t at = (static_cast<std::size_t>(i) * s.n_heads + h) * s.head_dim;
                expect_near_reference(out, at, attention_reference(q.data() + at, k, v, s, h, visible),
                                      what + " position " + std::to_string(i));
            }
        }
    }
}

// Position 0 of a chunk at the start sees only position 0: its value row times 1 / (1 + 1e-10),
// which is 1 in single precision.
TEST(AttentionKernels, PrefillFirstPositionIsItsValueRow) {
    // Both heads share kv head 0, whose position-0 value row is v[0..64), so both must reproduce
    // it bit for bit.
    const PrefillCase c{{2, 1, 64}, 3, 3, 0, 32};
    std::mt19937 random(8);
    const auto q = random_floats(3 * 2 * 64, random);
    const auto k = random_floats(3 * 64, random);
    const auto v = random_floats(3 * 64, random);
    const auto out = run_in_every_order(prefill_config(c), [&](const LaunchConfig& config) {
        return run_prefill(config, q, k, v, c);
    }, "first position");
    for (int h = 0; h < 2; ++h) {
        expect_same_bits(std::vector<float>(out.begin() + h * 64, out.begin() + (h + 1) * 64),
                         std::vector<float>(v.begin(), v.begin() + 64), "head " + std::to_string(h));
    }
}

TEST(AttentionKernels, NanScoreMakesTheHeadNanAndLargeHeadsAreLeftAlone) {
    const Heads s{4, 2, 64};
    std::mt19937 random(9);
    const auto q = random_floats(4 * 64, random);
    auto k = random_floats(6 * 2 * 64, random);
    const auto v = random_floats(6 * 2 * 64, random);
    // The index is (position * n_kv_heads + kv head) * head_dim + 5. With 2 heads per kv head,
    // only heads 2 and 3 get a NaN score.
    k[(3 * 2 + 1) * 64 + 5] = std::numeric_limits<float>::quiet_NaN();  // position 3, kv head 1
    const auto decoded = run_in_every_order(decode_config(s, 32), [&](const LaunchConfig& c) {
        return run_decode(c, q, k, v, s, 6);
    }, "decode with a NaN key");
    // Only the first value of each head is tested for NaN.
    for (int h = 0; h < 4; ++h) EXPECT_EQ(std::isnan(decoded[h * 64]), h >= 2) << "head " << h;

    // A one-row chunk at start 5 with kv_len 6 sees all six positions, including the NaN key at
    // position 3.
    const PrefillCase c{s, 1, 6, 5, 32};
    const auto prefilled = run_in_every_order(prefill_config(c), [&](const LaunchConfig& config) {
        return run_prefill(config, q, k, v, c);
    }, "prefill with a NaN key");
    for (int h = 0; h < 4; ++h) EXPECT_EQ(std::isnan(prefilled[h * 64]), h >= 2) << "head " << h;

    // With head_dim 160, both kernels' outputs keep their 7.0 fill, which shows neither kernel
    // writes anything.
    const Heads large{2, 2, 160};
    const auto q_large = random_floats(2 * 160, random);
    const auto kv_large = random_floats(4 * 2 * 160, random);
    const auto untouched = run_decode(decode_config(large, 4), q_large, kv_large, kv_large, large, 4);
    for (float value : untouched) EXPECT_EQ(value, 7.0f);
    const PrefillCase large_prefill{large, 1, 4, 3, 4};
    for (float value : run_prefill(prefill_config(large_prefill), q_large, kv_large, kv_large, large_prefill))
        EXPECT_EQ(value, 7.0f);
}


// A query whose every visible score is -inf gets NaN, as from the host attention of the 32-bit
// road (its softmax takes exp(-inf - -inf)); a -inf score beside finite ones only weighs 0, and
// a +inf score makes NaN. Head 0 scores -inf at positions 0 and 1, head 1 +inf there.
TEST(AttentionKernels, PrefillOfOnlyMinusInfiniteScoresIsNanAsOnTheHost) {
    const Heads s{2, 1, 64};
    constexpr int n = 4;
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::mt19937 random(11);
    auto q = random_floats(n * 2 * 64, random);
    auto k = random_floats(n * 64, random);
    const auto v = random_floats(n * 64, random);
    for (int i = 0; i < n; ++i) {
        // Only element 0 is set: +0.5 for head 0 and -0.5 for head 1. With key element 0 set to
        // -inf at positions 0 and 1, head 0 scores -inf there and head 1 scores +inf.
        q[(i * 2 + 0) * 64] = 0.5f;
        q[(i * 2 + 1) * 64] = -0.5f;
    }
    k[0 * 64] = -inf;
    k[1 * 64] = -inf;
    // The same inputs run through the host attention_f32 give the NaN pattern the kernels must
    // reproduce.
    const auto host = core::attention_f32(q, k, v, core::AttentionParams{2, 1, 64, n, n, 0, true});
    ASSERT_TRUE(host.ok());
    for (int i = 0; i < n; ++i) {
        // Head 0's rows 0 and 1 see only -inf scores, giving NaN. Its rows 2 and 3 also see finite
        // scores. Every row of head 1 sees a +inf score, giving NaN.
        EXPECT_EQ(std::isnan(host->data[(i * 2 + 0) * 64]), i < 2) << "row " << i;
        EXPECT_TRUE(std::isnan(host->data[(i * 2 + 1) * 64])) << "row " << i;
    }
    for (unsigned threads : {1u, 4u, 32u}) {
        const std::string what = "prefill over -inf scores, " + std::to_string(threads) + " threads";
        const PrefillCase c{s, n, n, 0, threads};
        const auto out = run_in_every_order(prefill_config(c), [&](const LaunchConfig& config) {
            return run_prefill(config, q, k, v, c);
        }, what);
        ASSERT_EQ(out.size(), host->data.size());
        for (std::size_t e = 0; e < out.size(); ++e) {
            // The NaN positions must match the host exactly, and every other value must fall
            // within the bound.
            ASSERT_EQ(std::isnan(out[e]), std::isnan(host->data[e])) << what << ": value " << e;
            if (std::isnan(out[e])) continue;
            EXPECT_NEAR(out[e], host->data[e], bound) << what << ": value " << e;
        }
        // Row 2 of head 0 has one finite score: it gets that position's value row exactly.
        expect_same_bits(std::vector<float>(out.begin() + 4 * 64, out.begin() + 5 * 64),
                         std::vector<float>(v.begin() + 2 * 64, v.begin() + 3 * 64), what + ", row 2");
    }
}

}  // namespace
}  // namespace kestrune::test
