/*
 * Attempts flash attention on CUDA device 0 and turns every failure into one reported line and an
 * empty result, so the caller can attend on the host instead. Only an output of exactly seq_len ×
 * n_heads × head_dim values is returned.
 */
#include "kestrune_core/src/model/flash_attention_attempt.h"

#include <string>

#include "common/failure_report.h"
#include "kestrune_core/src/kernels/cuda_client.h"
#include "kestrune_core/src/kernels/flash_attn.h"

namespace kestrune::core {

namespace {

constexpr const char* kReportContext = "flash attention";

Result<std::vector<float>, std::string> attend(std::span<const float> q, std::span<const float> keys,
                                               std::span<const float> values, const AttentionParams& p) {
    // The client is fetched on every attempt; its error text becomes the reported message.
    auto client = kernels::cuda_client(0);
    if (!client) return err(std::move(client).error());
    return kernels::flash_attention(**client, q, keys, values,
                                    {p.seq_len, p.kv_len, p.start_pos, p.head_dim, p.n_heads, p.n_kv_heads});
}

}  // namespace

bool flash_attention_head_size(std::size_t head_dim) { return head_dim == 64 || head_dim == 96 || head_dim == 128; }

std::optional<std::vector<float>> try_flash_attention(std::span<const float> q, std::span<const float> keys,
                                                      std::span<const float> values, const AttentionParams& p) noexcept {
    try {
        auto out = attend(q, keys, values, p);
        if (out && out->size() == p.seq_len * p.n_heads * p.head_dim) return std::move(out).value();
        // A successful launch with a wrong output size is reported with its value count, not
        // silently accepted.
        report_failure(kReportContext, out ? "the output holds " + std::to_string(out->size()) + " values" : out.error());
    } catch (...) {
        report_current_exception(kReportContext);
    }
    return std::nullopt;
}

}  // namespace kestrune::core
