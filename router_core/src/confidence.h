// The routing confidence: a fixed value chosen by how many of three signals a features map shows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kestrune::router {

using FeatureMap = std::unordered_map<std::string, std::int64_t>;

// Indexed by the number of signals present (0 to 3).
inline constexpr std::array<float, 4> CONFIDENCE_BY_SIGNALS = {0.6f, 0.72f, 0.85f, 0.93f};

// Signals: complexity_indicators > 0, code_marker_count > 0, estimated_tokens > 50. Absent keys
// give no signal; other keys are ignored.
float score_confidence(const FeatureMap& features);

}  // namespace kestrune::router
