/*
 * Computes scaled dot-product attention on f32 data with grouped KV heads, where query head h uses
 * KV head h / (n_heads / n_kv_heads). check validates the head mapping and span sizes before any
 * indexing. attention_f32 then lays out each KV head's keys and values, scores blocks of up to
 * four queries, applies the causal mask and a max-shifted softmax, and writes weighted value sums
 * into a zero-filled [seq_len, n_heads * head_dim] tensor.
 */
#include "kestrune_core/src/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/checked.h"
#include "kestrune_core/src/cpu_kernels/row_product.h"
#include "kestrune_core/src/cpu_kernels/vector_exp.h"

namespace kestrune::core {

namespace {

Status<CallError> check(const AttentionParams& p, std::size_t q_size, std::size_t k_size, std::size_t v_size) {
    if (p.n_kv_heads == 0) return err(internal_error("attention: n_kv_heads is 0 (division by zero)"));
    const std::size_t group = p.n_heads / p.n_kv_heads;
    if (p.n_heads > 0 && group == 0) {
        return err(internal_error("attention: fewer query heads (" + std::to_string(p.n_heads) + ") than KV heads (" +
                                  std::to_string(p.n_kv_heads) + ") (division by zero)"));
    }
    // Example: 6 query heads and 4 KV heads give group 1, so head 5 would need KV head 5 and is
    // rejected. With 8 and 4, group is 2 and head 7 maps to KV head 3.
    if (p.n_heads > 0 && (p.n_heads - 1) / group >= p.n_kv_heads) {
        return err(internal_error("attention: " + std::to_string(p.n_heads) + " query heads do not map onto " +
                                  std::to_string(p.n_kv_heads) + " KV heads"));
    }
    // An overflowing product counts as a failure instead of wrapping to a small size that could
    // pass the bounds test.
    const auto q_needed = checked_mul(checked_mul(p.seq_len, p.n_heads), p.head_dim);
    const auto kv_needed = checked_mul(checked_mul(p.kv_len, p.n_kv_heads), p.head_dim);
    // Only minimum sizes are enforced: longer spans pass and their extra values are never read.
    if (!q_needed || !kv_needed || *q_needed > q_size || *kv_needed > k_size || *kv_needed > v_size) {
        return err(internal_error("attention: index out of range (" + std::to_string(q_size) + " query, " +
                                  std::to_string(k_size) + " key and " + std::to_string(v_size) +
                                  " value values for " + std::to_string(p.seq_len) + " x " +
                                  std::to_string(p.kv_len) + " positions)"));
    }
    return {};
}

}  // namespace

Result<Tensor, CallError> attention_f32(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                        const AttentionParams& p) {
    if (auto ok = check(p, q.size(), k.size(), v.size()); !ok) return err(ok.error());
    // Rows are row-major: a q row holds n_heads slices of head_dim values, and k and v rows hold
    // n_kv_heads slices.
    const std::size_t hd = p.head_dim, q_width = p.n_heads * hd, kv_width = p.n_kv_heads * hd;
    Tensor out{std::vector<float>(p.seq_len * q_width, 0.0f), {p.seq_len, q_width}};
    // With no keys or no query heads, the output stays all zeros.
    if (p.kv_len == 0 || p.n_heads == 0) return out;

    const std::size_t group = p.n_heads / p.n_kv_heads;
    // Example: head_dim 64 gives a scale of 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const float neg_inf = -std::numeric_limits<float>::infinity();
    // One KV head's keys transposed to [head_dim][kv_len] and its values gathered to
    // [kv_len][head_dim]: both products below are then row-times-matrix products, so every
    // score is still summed over d in index order and every output value over key positions
    // in order. Queries go in blocks of four, which share each load of keys and values.
    constexpr std::size_t kBlock = 4;
    std::vector<float> keys_t(hd * p.kv_len);
    std::vector<float> values(p.kv_len * hd);
    // One kv_len-wide score row per query in a block, reused across blocks and heads.
    std::vector<float> scores(kBlock * p.kv_len);
    for (std::size_t kvh = 0; kvh < p.n_kv_heads; ++kvh) {
        for (std::size_t l = 0; l < p.kv_len; ++l) {
            const float* key = k.data() + l * kv_width + kvh * hd;
            for (std::size_t d = 0; d < hd; ++d) keys_t[d * p.kv_len + l] = key[d];
            std::copy_n(v.data() + l * kv_width + kvh * hd, hd, values.data() + l * hd);
        }
        // Query heads kvh * group through (kvh + 1) * group - 1 share this KV head; for example,
        // with group 2, KV head 1 serves heads 2 and 3.
        for (std::size_t h = kvh * group; h < std::min(p.n_heads, (kvh + 1) * group); ++h) {
            for (std::size_t j0 = 0; j0 < p.seq_len; j0 += kBlock) {
                // The final block may be short: seq_len 10 gives blocks of 4, 4 and 2 rows.
                const std::size_t rows = std::min(kBlock, p.seq_len - j0);
                // Causal: key l is visible to query j when l <= start_pos + j.
                const auto visible = [&](std::size_t r) {
                    // Example: start_pos 3, j0 4 and r 1 see min(kv_len, 9) keys, which are
                    // positions 0 through 8.
                    return p.causal ? std::min(p.kv_len, p.start_pos + j0 + r + 1) : p.kv_len;
                };
                const float* queries[kBlock];
                float* score_rows[kBlock];
                float* out_rows[kBlock];
                for (std::size_t r = 0; r < rows; ++r) {
                    queries[r] = q.data() + (j0 + r) * q_width + h * hd;
                    score_rows[r] = scores.data() + r * p.kv_len;
                    out_rows[r] = out.data.data() + (j0 + r) * q_width + h * hd;
                }
                // Visibility grows with r, so scoring up to the last row's count covers every row.
                // Columns beyond a row's own count are overwritten below.
                rows_times_matrix(rows, queries, keys_t.data(), hd, visible(rows - 1), p.kv_len, score_rows);

                std::size_t weighed_max = 0;
                for (std::size_t r = 0; r < rows; ++r) {
                    float* s = score_rows[r];
                    const std::size_t seen = visible(r);
                    float max = neg_inf;
                    for (std::size_t l = 0; l < seen; ++l) {
                        s[l] = s[l] * scale;
                        if (s[l] > max) max = s[l];  // NaN skipped
                    }
                    // Hidden keys score -inf: weight exp(-inf - max), 0 for a finite max (adding
                    // it changes no sum), NaN otherwise.
                    const bool finite_max = std::isfinite(max);
                    const float hidden_weight = std::exp(neg_inf - max);
                    // When max is not finite, all kv_len columns are weighed, so the hidden weight
                    // takes part in the sum and the normalisation.
                    const std::size_t weighed = finite_max ? seen : p.kv_len;
                    exp_shifted(s, seen, max);
                    std::fill(s + seen, s + weighed, hidden_weight);
                    float sum = 0.0f;
                    for (std::size_t l = 0; l < weighed; ++l) sum += s[l];
                    // A zero or NaN sum fails this test, so the weights are left undivided rather
                    // than divided by zero.
                    if (sum > 0.0f) {
                        for (std::size_t l = 0; l < weighed; ++l) s[l] /= sum;
                    }
                    // Columns past weighed get the hidden weight, which is 0 when max was finite.
                    // This matters because the value product reads up to weighed_max columns for
                    // every row in the block.
                    std::fill(s + weighed, s + p.kv_len, hidden_weight);
                    // weighed_max is the widest weighed count in the block and sets how many key
                    // positions the next product reads.
                    weighed_max = std::max(weighed_max, weighed);
                }
                // Each output row is the weighted sum of value rows, summed over key positions in
                // order.
                rows_times_matrix(rows, score_rows, values.data(), weighed_max, hd, hd, out_rows);
            }
        }
    }
    return out;
}

}  // namespace kestrune::core
