/*
 * Checks attention_f32 against a double-precision reference over several parameter sets. The sets
 * cover query heads grouped over fewer KV heads, a causal mask offset by start_pos, and no mask.
 * Further tests check the head-to-KV-head mapping by hand, that zero keys give zeros, and that
 * inconsistent sizes fail with an Internal error. Going by the cases' comments, AttentionParams
 * are given positionally as n_heads, n_kv_heads, head_dim, seq_len, kv_len, start_pos and causal.
 */
#include "kestrune_core/src/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

// Straightforward attention in double precision, head by head and query by query.
std::vector<double> reference(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                              const AttentionParams& p) {
    // Query head h reads KV head h / group. With 4 query heads over 2 KV heads, heads 0 and 1 read
    // KV head 0, and heads 2 and 3 read KV head 1.
    const std::size_t hd = p.head_dim, group = p.n_heads / p.n_kv_heads;
    std::vector<double> out(p.seq_len * p.n_heads * hd, 0.0);
    for (std::size_t h = 0; h < p.n_heads; ++h) {
        const std::size_t kvh = h / group;
        for (std::size_t j = 0; j < p.seq_len; ++j) {
            std::vector<double> w(p.kv_len, 0.0);
            double max = -INFINITY, sum = 0.0;
            for (std::size_t l = 0; l < p.kv_len; ++l) {
                // Query j sits at absolute position start_pos + j and sees keys up to and
                // including it. Masked keys get weight -inf, which the exp below turns into 0.
                if (p.causal && l > p.start_pos + j) {
                    w[l] = -INFINITY;
                    continue;
                }
                double s = 0.0;
                // q is laid out as [seq_len][n_heads][head_dim], and k and v as
                // [kv_len][n_kv_heads][head_dim].
                for (std::size_t d = 0; d < hd; ++d)
                    s += double(q[(j * p.n_heads + h) * hd + d]) * k[(l * p.n_kv_heads + kvh) * hd + d];
                w[l] = s / std::sqrt(double(hd));
                max = std::max(max, w[l]);
            }
            // Subtracting the largest score before exp keeps the exponentials from overflowing and
            // leaves the normalised weights unchanged.
            for (auto& x : w) sum += (x = std::exp(x - max));
            for (std::size_t l = 0; l < p.kv_len; ++l)
                for (std::size_t d = 0; d < hd; ++d)
                    out[(j * p.n_heads + h) * hd + d] += w[l] / sum * v[(l * p.n_kv_heads + kvh) * hd + d];
        }
    }
    return out;
}

TEST(Attention, MatchesAReferenceWithGroupedHeadsAndCausalMask) {
    // seq_len 2 from position 3 over 5 keys: query 0 sees keys 0..3, query 1 keys 0..4.
    for (const AttentionParams p : {AttentionParams{4, 2, 8, 2, 5, 3, true}, AttentionParams{6, 3, 16, 7, 7, 0, true},
                                    AttentionParams{4, 4, 4, 3, 6, 0, false}, AttentionParams{2, 1, 64, 1, 40, 39, true}}) {
        const auto q = test::random_floats(p.seq_len * p.n_heads * p.head_dim, 1, 2.0f);
        const auto k = test::random_floats(p.kv_len * p.n_kv_heads * p.head_dim, 2, 2.0f);
        const auto v = test::random_floats(p.kv_len * p.n_kv_heads * p.head_dim, 3, 2.0f);
        const auto out = attention_f32(q, k, v, p);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->shape, (Shape{p.seq_len, p.n_heads * p.head_dim}));
        const auto want = reference(q, k, v, p);
        // The index in the message points at the element that differs.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out->data[i], want[i], 1e-5) << i;
    }
}

TEST(Attention, HeadsReadTheirGroupsKvHead) {
    // One key position: every weight is 1 and each output row is its KV head's value row.
    const AttentionParams p{4, 2, 2, 1, 1, 0, true};
    const std::vector<float> q{1, 2, 3, 4, 5, 6, 7, 8}, k{1, 1, 1, 1}, v{10, 11, 20, 21};
    const auto out = attention_f32(q, k, v, p);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->data, (std::vector<float>{10, 11, 10, 11, 20, 21, 20, 21}));
}

TEST(Attention, NoKeysGiveZeros) {
    // With kv_len 0 there is nothing to average, yet the output still has seq_len x n_heads x
    // head_dim = 2 x 1 x 4 = 8 elements, all zero.
    const auto out = attention_f32(std::vector<float>(8, 1.0f), {}, {}, {2, 1, 4, 1, 0, 0, true});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->data, std::vector<float>(8, 0.0f));
}

TEST(Attention, BrokenParametersFail) {
    const std::vector<float> x(64, 1.0f);
    // x holds 64 values, so sizes that need more must fail: 9 queries x 2 heads x 4 = 72 and 17
    // keys x 1 x 4 = 68. With 5 heads over 2, group is 2, so head 4 maps to KV head 2, which does
    // not exist.
    for (const AttentionParams p : {AttentionParams{4, 0, 4, 1, 1, 0, true},   // no KV heads
                                    AttentionParams{2, 4, 4, 1, 1, 0, true},   // fewer query heads
                                    AttentionParams{5, 2, 4, 1, 1, 0, true},   // head 4 would read KV head 2
                                    AttentionParams{2, 1, 4, 9, 1, 0, true},   // queries beyond the values
                                    AttentionParams{2, 1, 4, 1, 17, 0, true}}) {  // keys beyond the values
        const auto out = attention_f32(x, x, x, p);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind, CallError::Kind::Internal);
    }
}

}  // namespace
}  // namespace kestrune::core
