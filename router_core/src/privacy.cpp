/*
 * Classifies a prompt into a privacy tier. The text is lower-cased once, then two phrase matchers
 * run in priority order, personal before private, and the search stops at the first that finds a
 * phrase. Both matchers are rebuilt on each call.
 */
#include "router_core/src/privacy.h"

#include "router_core/src/aho_corasick.h"
#include "router_core/src/lowercase.h"
#include "router_core/src/phrase_lists.h"

namespace kestrune::router {

const char* tier_name(PrivacyTier tier) {
    switch (tier) {
        case PrivacyTier::Personal: return "personal";
        case PrivacyTier::Private: return "private";
        case PrivacyTier::External: return "external";
    }
    // Reached only for a value outside the three enumerators, which a cast can produce; it is
    // reported as external.
    return "external";
}

Result<PrivacyTier, std::string> classify_privacy(std::string_view utf8) {
    auto lower = unicode_lower(utf8);
    if (!lower) return err(std::move(lower).error());

    // The private matcher is built only when the personal one found nothing.
    auto personal = AhoCorasick::build(PERSONAL_PATTERNS);
    if (!personal) return err(std::move(personal).error());
    if (personal->contains(*lower)) return PrivacyTier::Personal;

    auto confidential = AhoCorasick::build(PRIVATE_PATTERNS);
    if (!confidential) return err(std::move(confidential).error());
    if (confidential->contains(*lower)) return PrivacyTier::Private;
    return PrivacyTier::External;
}

}  // namespace kestrune::router
