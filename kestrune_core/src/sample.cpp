/*
 * Picks a token index from one logits row. The greedy path scans for the maximum. Otherwise logits
 * are temperature-scaled and passed through softmax, then stable-sorted by probability, cut to the
 * top_p nucleus and renormalised. One draw mapped into [0, 1) then selects the first candidate
 * whose running probability reaches it. thread_random_u32 gives each thread its own Mersenne
 * Twister, seeded once with eight operating-system words.
 */
#include "kestrune_core/src/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kestrune::core {

std::uint32_t thread_random_u32() {
    // thread_local, so threads never share or lock the generator.
    thread_local std::mt19937 generator = [] {
        std::random_device os;
        std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
        return std::mt19937(seed);
    }();
    return static_cast<std::uint32_t>(generator());
}

namespace {

std::uint32_t greedy(std::span<const float> logits) {
    // Empty or single-element rows give 0.
    if (logits.size() <= 1) return 0;
    std::size_t choice = 0;
    for (std::size_t i = 1; i < logits.size(); ++i) {
        // Moves unless strictly greater: the last of equal maxima wins, and NaN moves too.
        if (!(logits[choice] > logits[i])) choice = i;
    }
    return static_cast<std::uint32_t>(choice);
}

struct Candidate {
    std::uint32_t position;
    float probability;
};

}  // namespace

std::uint32_t sample_token(std::span<const float> logits, float temperature, float top_p, const RandomDraw& draw) {
    if (temperature <= 0.0f || temperature < 1e-7f) return greedy(logits);

    std::vector<Candidate> candidates(logits.size());
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float scaled = logits[i] / temperature;
        candidates[i] = {static_cast<std::uint32_t>(i), scaled};
        if (scaled > max) max = scaled;  // NaN never compares greater: skipped
    }
    float sum = 0.0f;
    for (auto& c : candidates) {
        // Subtracting the maximum makes the largest exponential exactly 1, so exp cannot overflow.
        // Example: logits [2, 1] at temperature 1 give 1 and 0.368, which normalise to 0.731 and
        // 0.269.
        c.probability = std::exp(c.probability - max);
        sum += c.probability;
    }
    for (auto& c : candidates) c.probability /= sum;

    // Stable, high to low; NaN compares equal to everything, so it keeps its place.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.probability > b.probability; });

    std::size_t kept = candidates.size();
    float running = 0.0f;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        running += candidates[i].probability;
        // With the example above and top_p 0.7, the first running sum of 0.731 already reaches it,
        // so kept = 1. If top_p is never reached, all candidates stay.
        if (running >= top_p) {
            kept = i + 1;
            break;
        }
    }
    float total = 0.0f;
    for (std::size_t i = 0; i < kept; ++i) total += candidates[i].probability;
    for (std::size_t i = 0; i < kept; ++i) candidates[i].probability /= total;

    // The top 24 bits times 2^-24 give an r in [0, 1 - 2^-24] that is exact in float. The draw
    // happens before the kept == 0 check, so every non-greedy call consumes exactly one value.
    const float r = static_cast<float>(draw() >> 8) * 0x1p-24f;
    if (kept == 0) return 0;
    running = 0.0f;
    for (std::size_t i = 0; i < kept; ++i) {
        running += candidates[i].probability;
        if (running >= r) return candidates[i].position;
    }
    // Reached only when rounding leaves the running sum below r, in which case the last kept
    // candidate is chosen.
    return candidates[kept - 1].position;
}

}  // namespace kestrune::core
