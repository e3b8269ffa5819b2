/*
 * Counts how many of three signals the feature map shows, each a named count strictly above its
 * threshold, and returns the fixed confidence stored for that count.
 */
#include "router_core/src/confidence.h"

namespace kestrune::router {

namespace {

constexpr std::int64_t kLongPromptWords = 50;  // more than this many words is a signal

bool above(const FeatureMap& features, const char* key, std::int64_t threshold) {
    const auto it = features.find(key);
    return it != features.end() && it->second > threshold;
}

}  // namespace

float score_confidence(const FeatureMap& features) {
    std::size_t signals = 0;
    if (above(features, "complexity_indicators", 0)) ++signals;
    if (above(features, "code_marker_count", 0)) ++signals;
    // Strictly above: estimated_tokens of 50 gives no signal, 51 gives one.
    if (above(features, "estimated_tokens", kLongPromptWords)) ++signals;
    return CONFIDENCE_BY_SIGNALS[signals];
}

}  // namespace kestrune::router
