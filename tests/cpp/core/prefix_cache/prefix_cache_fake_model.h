// A stand-in for the 32-bit model in prefix-cache tests: its "forward pass" appends keys and
// values that depend on every id up to their position (as attention makes them) and returns a
// row computed from everything cached, so a wrong restore shows in the result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <span>
#include <vector>

#include "kestrune_core/src/prefix_cache/step.h"

namespace kestrune::test {

class FakeModel {
public:
    explicit FakeModel(core::PrefixCacheModel model, std::uint64_t max_seq_len = 256) : model_(std::move(model)) {
        stride_ = model_.num_kv_heads * model_.head_dim;
        keys_.assign(model_.num_layers, std::vector<float>(max_seq_len * stride_));
        values_ = keys_;
    }

    const core::PrefixCacheModel& model() const { return model_; }

    // One prompt step on fresh caches; with a cache, through the prefix step.
    std::vector<float> prompt(std::span<const std::uint32_t> ids, core::PrefixCache* cache) {
        for (auto& k : keys_) std::fill(k.begin(), k.end(), 0.0f);
        for (auto& v : values_) std::fill(v.begin(), v.end(), 0.0f);
        len_ = 0;
        forward_from_.clear();
        auto forward = [&](std::uint64_t from) { return run(ids, from); };
        if (cache == nullptr || cache->prefix_length(ids.size()) == 0) return forward(0);
        std::vector<core::LayerKvView> layers;
        for (std::size_t i = 0; i < keys_.size(); ++i) layers.push_back({keys_[i], values_[i]});
        return core::prefix_step(*cache, model_, ids, layers, [&](std::uint64_t r) { len_ = r; }, forward);
    }

    // Where each forward pass of the last prompt began.
    const std::vector<std::uint64_t>& forward_from() const { return forward_from_; }
    std::uint64_t len() const { return len_; }
    // The filled part of every layer's keys and values.
    std::vector<float> cached() const {
        std::vector<float> out;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            out.insert(out.end(), keys_[i].begin(), keys_[i].begin() + static_cast<std::ptrdiff_t>(len_ * stride_));
            out.insert(out.end(), values_[i].begin(), values_[i].begin() + static_cast<std::ptrdiff_t>(len_ * stride_));
        }
        return out;
    }

private:
    std::vector<float> run(std::span<const std::uint32_t> ids, std::uint64_t from) {
        forward_from_.push_back(from);
        if (len_ != from) throw std::logic_error("forward pass does not continue the caches");
        std::uint64_t h = 0;
        for (std::uint64_t pos = 0; pos < ids.size(); ++pos) {
            h = h * 1000003 + ids[pos] + 1;
            if (pos < from) continue;
            for (std::size_t layer = 0; layer < keys_.size(); ++layer) {
                for (std::uint64_t j = 0; j < stride_; ++j) {
                    const auto base = static_cast<float>((h >> (j % 40)) % 997);
                    keys_[layer][pos * stride_ + j] = base / 7.0f + static_cast<float>(layer);
                    values_[layer][pos * stride_ + j] = base / 3.0f - static_cast<float>(j);
                }
            }
        }
        len_ = ids.size();
        std::vector<float> row(4, 0.0f);
        for (std::size_t layer = 0; layer < keys_.size(); ++layer) {
            for (std::uint64_t i = 0; i < len_ * stride_; ++i) {
                row[i % 4] += keys_[layer][i] * 0.5f + values_[layer][i] * static_cast<float>(i % 3);
            }
        }
        return row;
    }

    core::PrefixCacheModel model_;
    std::uint64_t stride_ = 0;
    std::vector<std::vector<float>> keys_, values_;
    std::uint64_t len_ = 0;
    std::vector<std::uint64_t> forward_from_;
};

}  // namespace kestrune::test
