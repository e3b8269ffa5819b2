// The privacy classifier: which of three tiers a prompt text belongs to, by fixed phrases.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::router {

// In priority order: a text with a personal phrase is "personal" whatever else it holds.
enum class PrivacyTier { Personal, Private, External };

const char* tier_name(PrivacyTier tier);

// Lower-cases the UTF-8 text and looks for the personal phrases, then the private ones.
// Fails only for an internal reason (a matcher or the lower-casing could not be built).
Result<PrivacyTier, std::string> classify_privacy(std::string_view utf8);

}  // namespace kestrune::router
