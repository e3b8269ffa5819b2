/*
 * Checks AhoCorasick matchers built from the phrase lists against two brute-force references.
 * reference_count is the check for count_non_overlapping and reference_contains for contains.
 * Fixed cases pin counts, including overlaps. A long-text test moves one phrase across the quarter
 * boundaries of filler text. A seeded random test compares all four lists on 3000 stitched texts.
 * Building from an empty pattern or an empty list must fail.
 */
#include "router_core/src/aho_corasick.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "router_core/src/phrase_lists.h"

namespace kestrune::router {
namespace {

// The definition, directly: from pos, the occurrence ending first among those starting at or
// after pos is counted, and the search resumes at its end.
std::size_t reference_count(std::string_view text, std::span<const std::string_view> patterns) {
    // Worked example: "hehehe" with the classic list. From 0, "he" ends at 2; from 2 it ends at 4;
    // from 4 it ends at 6; the count is 3.
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t best_end = std::string_view::npos;
        for (std::string_view p : patterns) {
            const std::size_t at = text.find(p, pos);
            // Only the earliest end matters, so which pattern produced it is not kept.
            if (at != std::string_view::npos) best_end = std::min(best_end, at + p.size());
        }
        // No pattern occurs at or after pos, so counting stops.
        if (best_end == std::string_view::npos) return count;
        ++count;
        pos = best_end;
    }
}

bool reference_contains(std::string_view text, std::span<const std::string_view> patterns) {
    for (std::string_view p : patterns) {
        if (text.find(p) != std::string_view::npos) return true;
    }
    return false;
}

// Wraps the build, recording a failed build as a test failure.
AhoCorasick build(std::span<const std::string_view> patterns) {
    auto ac = AhoCorasick::build(patterns);
    EXPECT_TRUE(ac.ok());
    return std::move(ac).value();
}

TEST(AhoCorasick, CountsNonOverlappingOccurrencesThatEndFirst) {
    const std::string_view classic[] = {"he", "she", "his", "hers"};
    struct Case {
        std::span<const std::string_view> patterns;
        std::string_view text;
        std::size_t count;
    };
    // Each case is also run through reference_count below, so the expected counts are checked
    // against the definition as well as the matcher.
    const Case cases[] = {
        {CODE_MARKER_PATTERNS, "", 0},
        {CODE_MARKER_PATTERNS, "``````", 2},
        {CODE_MARKER_PATTERNS, "`````", 1},
        {CODE_MARKER_PATTERNS, "````", 1},
        {CODE_MARKER_PATTERNS, "Def CLASS Function", 0},
        {CODE_MARKER_PATTERNS, "def function", 2},
        {CODE_MARKER_PATTERNS, "import", 0},
        {COMPLEXITY_PATTERNS, "step-by-step-by-step", 1},
        {COMPLEXITY_PATTERNS, "comparer", 1},
        {COMPLEXITY_PATTERNS, "compare analyze multiple", 3},
        // "she" ends at 3 (before "hers" could); the search resumes after it.
        {classic, "ushers", 1},
        {classic, "hishers", 2},
        {classic, "hehehe", 3},
    };
    for (const Case& c : cases) {
        const AhoCorasick ac = build(c.patterns);
        EXPECT_EQ(ac.count_non_overlapping(c.text), c.count) << c.text;
        EXPECT_EQ(reference_count(c.text, c.patterns), c.count) << c.text;
        EXPECT_EQ(ac.contains(c.text), c.count > 0) << c.text;
    }
}

TEST(AhoCorasick, RefusesWhatItCannotMatch) {
    // An empty pattern and an empty pattern list are both refused.
    const std::string_view with_empty[] = {"a", ""};
    EXPECT_FALSE(AhoCorasick::build(with_empty).ok());
    EXPECT_FALSE(AhoCorasick::build(std::span<const std::string_view>()).ok());
}

TEST(AhoCorasick, FindsOccurrencesAcrossThePartsOfLongTexts) {
    // Long texts are scanned in four overlapping parts: an occurrence must be found wherever it
    // lies, in particular across the boundaries between parts.
    const AhoCorasick ac = build(PERSONAL_PATTERNS);
    const std::string_view phrase = "my social security";  // the longest pattern
    // 4099 and 10007 are not multiples of 4, so the parts differ in length.
    for (std::size_t n : {4096u, 4099u, 10007u}) {
        const std::string filler(n, 'm');
        EXPECT_FALSE(ac.contains(filler));
        std::vector<std::size_t> starts = {0, n - phrase.size()};
        for (std::size_t k = 1; k < 4; ++k) {
            // For n = 4099, n/4 = 1024 and the boundaries are 1024, 2048 and 3072. With an 18-byte
            // phrase, d from 0 to 36 puts its start anywhere from boundary−18 to boundary+18.
            const std::size_t boundary = k * (n / 4);
            for (std::size_t d = 0; d <= 2 * phrase.size(); ++d) starts.push_back(boundary + d - phrase.size());
        }
        for (std::size_t start : starts) {
            std::string text = filler;
            text.replace(start, phrase.size(), phrase);
            EXPECT_TRUE(ac.contains(text)) << "length " << n << ", phrase at " << start;
            // Changing the last byte must leave no match at all in the list, not just none of this
            // phrase.
            text[start + phrase.size() - 1] = 'Y';
            EXPECT_FALSE(ac.contains(text)) << "length " << n << ", broken phrase at " << start;
        }
    }
}

TEST(AhoCorasick, AgreesWithBruteForceOnRandomTexts) {
    // Texts stitched from pieces of the phrases (so near misses and overlaps are common),
    // random bytes and case flips; every list is checked on every text.
    const std::span<const std::string_view> lists[] = {PERSONAL_PATTERNS, PRIVATE_PATTERNS, CODE_MARKER_PATTERNS,
                                                       COMPLEXITY_PATTERNS};
    std::vector<std::string_view> all;
    for (auto list : lists) all.insert(all.end(), list.begin(), list.end());
    // A fixed seed makes every run see the same texts.
    std::mt19937 rng(12345);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::vector<AhoCorasick> matchers;
    for (auto list : lists) matchers.push_back(build(list));

    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Zero to seven pieces, so empty texts occur.
        const std::size_t pieces = pick(8);
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::string_view phrase = all[pick(all.size())];
            // About one piece in three starts inside its phrase, and about one in three is cut
            // short; `to` ranges from `from` up to the phrase's length.
            const std::size_t from = pick(3) == 0 ? pick(phrase.size()) : 0;
            const std::size_t to = pick(3) == 0 ? from + pick(phrase.size() - from + 1) : phrase.size();
            text.append(phrase.substr(from, to - from));
            switch (pick(6)) {
                case 0: text.push_back(' '); break;
                // Any byte from 0 to 255, including NUL and non-ASCII.
                case 1: text.push_back(static_cast<char>(pick(256))); break;
                case 2: text.push_back('-'); break;
                default: break;
            }
        }
        if (pick(4) == 0 && !text.empty()) {
            char& c = text[pick(text.size())];
            // At most one lowercase letter is turned upper case. The references use case-sensitive
            // find, so the matchers must not fold case.
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        for (std::size_t l = 0; l < std::size(lists); ++l) {
            ASSERT_EQ(matchers[l].count_non_overlapping(text), reference_count(text, lists[l])) << text;
            ASSERT_EQ(matchers[l].contains(text), reference_contains(text, lists[l])) << text;
        }
    }
}

}  // namespace
}  // namespace kestrune::router
