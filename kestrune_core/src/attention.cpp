#include "kestrune_core/src/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrune_core/src/checked_size.h"
#include "kestrune_core/src/compute/row_product.h"

namespace kestrune::core {

namespace {

Status<CallError> check(const AttentionParams& p, std::size_t q_size, std::size_t k_size, std::size_t v_size) {
    if (p.n_kv_heads == 0) return err(internal_error("attention: n_kv_heads is 0 (division by zero)"));
    const std::size_t group = p.n_heads / p.n_kv_heads;
    if (p.n_heads > 0 && group == 0) {
        return err(internal_error("attention: fewer query heads (" + std::to_string(p.n_heads) + ") than KV heads (" +
                                  std::to_string(p.n_kv_heads) + ") (division by zero)"));
    }
    if (p.n_heads > 0 && (p.n_heads - 1) / group >= p.n_kv_heads) {
        return err(internal_error("attention: " + std::to_string(p.n_heads) + " query heads do not map onto " +
                                  std::to_string(p.n_kv_heads) + " KV heads"));
    }
    const auto q_needed = checked_mul(checked_mul(p.seq_len, p.n_heads), p.head_dim);
    const auto kv_needed = checked_mul(checked_mul(p.kv_len, p.n_kv_heads), p.head_dim);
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
    const std::size_t hd = p.head_dim, q_width = p.n_heads * hd, kv_width = p.n_kv_heads * hd;
    Tensor out{std::vector<float>(p.seq_len * q_width, 0.0f), {p.seq_len, q_width}};
    if (p.kv_len == 0 || p.n_heads == 0) return out;

    const std::size_t group = p.n_heads / p.n_kv_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const float neg_inf = -std::numeric_limits<float>::infinity();
    // Keys of one KV head transposed to [head_dim][kv_len], so that the scores of all key
    // positions grow together, each still summed over d in index order.
    std::vector<float> keys_t(hd * p.kv_len);
    std::vector<float> scores(p.kv_len);
    for (std::size_t kvh = 0; kvh < p.n_kv_heads; ++kvh) {
        for (std::size_t l = 0; l < p.kv_len; ++l) {
            const float* key = k.data() + l * kv_width + kvh * hd;
            for (std::size_t d = 0; d < hd; ++d) keys_t[d * p.kv_len + l] = key[d];
        }
        for (std::size_t h = kvh * group; h < std::min(p.n_heads, (kvh + 1) * group); ++h) {
            for (std::size_t j = 0; j < p.seq_len; ++j) {
                const float* query = q.data() + j * q_width + h * hd;
                // Causal: key l is visible to query j when l <= start_pos + j.
                const std::size_t visible =
                    p.causal ? std::min(p.kv_len, p.start_pos + j + 1) : p.kv_len;
                std::fill_n(scores.begin(), visible, 0.0f);
                for (std::size_t d = 0; d < hd; ++d) add_scaled(scores.data(), keys_t.data() + d * p.kv_len, query[d], visible);
                float max = neg_inf;
                for (std::size_t l = 0; l < p.kv_len; ++l) {
                    scores[l] = l < visible ? scores[l] * scale : neg_inf;
                    if (scores[l] > max) max = scores[l];  // NaN skipped
                }
                float sum = 0.0f;
                for (std::size_t l = 0; l < p.kv_len; ++l) {
                    scores[l] = std::exp(scores[l] - max);
                    sum += scores[l];
                }
                if (sum > 0.0f) {
                    for (std::size_t l = 0; l < p.kv_len; ++l) scores[l] /= sum;
                }
                // Hidden keys weigh exp(-inf) = 0 whenever a visible score is finite; they are
                // summed only when the weights are not all finite.
                const bool hidden_weigh_zero = std::isfinite(max);
                const std::size_t summed = hidden_weigh_zero ? visible : p.kv_len;
                float* row = out.data.data() + j * q_width + h * hd;
                for (std::size_t l = 0; l < summed; ++l) {
                    add_scaled(row, v.data() + l * kv_width + kvh * hd, scores[l], hd);
                }
            }
        }
    }
    return out;
}

}  // namespace kestrune::core
