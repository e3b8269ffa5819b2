/*
 * Tests sample_token, which picks an index from a row of logits given a temperature, a top_p cut
 * and a source of 32-bit random values. The tests pass a FixedDraw to fix the random value and to
 * count how many draws each call takes. The greedy cases take none, and most sampled cases take
 * one. Another test checks that thread_random_u32 gives different values on two threads.
 */
#include "kestrune_core/src/sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kestrune::core {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A draw that returns fixed values and counts how often it was asked.
struct FixedDraw {
    std::uint32_t value;
    // calls points at a counter owned by the test, so copies of the draw made by sample_token
    // still add to the same count.
    int* calls;
    std::uint32_t operator()() const {
        ++*calls;
        return value;
    }
};

// The 32-bit value whose draw is r = (u >> 8) * 2^-24.
std::uint32_t draw_for(double r) { return static_cast<std::uint32_t>(r * 16777216.0) << 8; }

TEST(SampleToken, GreedyTakesTheLastOfEqualMaximaAndDrawsNothing) {
    int calls = 0;
    const FixedDraw draw{0, &calls};
    // Temperatures of zero, below zero and the tiny 1e-8 all take the greedy path. That path picks
    // the largest logit, the later one on ties, and takes no draw.
    for (float t : {0.0f, -1.0f, 1e-8f}) {
        EXPECT_EQ(sample_token(std::vector<float>{1, 3, 3}, t, 0.9f, draw), 2u);
        EXPECT_EQ(sample_token(std::vector<float>{5, kNaN, 1}, t, 0.9f, draw), 2u);  // NaN moves the choice
    }
    EXPECT_EQ(calls, 0);
}

TEST(SampleToken, TopPZeroKeepsTheFirstMostProbable) {
    int calls = 0;
    // top_p 0 keeps a single token. For logits 3, 1, 3 it is index 0, the first of the tied
    // maxima, even with the largest draw, whereas the greedy path takes the last. One draw is
    // still taken.
    EXPECT_EQ(sample_token(std::vector<float>{3, 1, 3}, 1.0f, 0.0f, FixedDraw{0xFFFFFFFFu, &calls}), 0u);
    EXPECT_EQ(calls, 1);
}

TEST(SampleToken, TopPCutDropsTheTail) {
    // Probabilities ~[0.665, 0.245, 0.090]: top_p 0.8 keeps two, renormalised to ~[0.731, 0.269].
    const std::vector<float> logits{2, 1, 0};
    int calls = 0;
    // A draw of 0.72 falls below token 0's renormalised share of about 0.731, and a draw of 0.74
    // falls above it, into token 1.
    EXPECT_EQ(sample_token(logits, 1.0f, 0.8f, FixedDraw{draw_for(0.72), &calls}), 0u);
    EXPECT_EQ(sample_token(logits, 1.0f, 0.8f, FixedDraw{draw_for(0.74), &calls}), 1u);
    EXPECT_EQ(sample_token(logits, 1.0f, 0.8f, FixedDraw{0xFFFFFFFFu, &calls}), 1u);  // never 2
    // With top_p 1 all three tokens are kept, and the largest draw lands in the last one.
    EXPECT_EQ(sample_token(logits, 1.0f, 1.0f, FixedDraw{0xFFFFFFFFu, &calls}), 2u);
    EXPECT_EQ(calls, 4);  // one draw per sampled token
}

TEST(SampleToken, EvenPairSplitsAtOneHalf) {
    int calls = 0;
    const std::vector<float> logits{0, 0};
    // Equal logits give 0.5 each. A draw of exactly 0.5 still picks 0. One step higher, adding 256
    // to the raw value or 2^-24 to r, picks 1.
    EXPECT_EQ(sample_token(logits, 1.0f, 1.0f, FixedDraw{draw_for(0.5), &calls}), 0u);
    EXPECT_EQ(sample_token(logits, 1.0f, 1.0f, FixedDraw{draw_for(0.5) + 256, &calls}), 1u);
}

TEST(SampleToken, NaNProbabilitiesGiveTheLastPosition) {
    int calls = 0;
    const FixedDraw draw{0, &calls};
    // All -inf logits, an infinite logit or a NaN temperature make the probabilities NaN. Each
    // case returns the last index and still takes its one draw, three draws in all.
    EXPECT_EQ(sample_token(std::vector<float>{-kInf, -kInf, -kInf}, 1.0f, 0.9f, draw), 2u);
    EXPECT_EQ(sample_token(std::vector<float>{0, kInf, 1, 2}, 1.0f, 0.9f, draw), 3u);
    EXPECT_EQ(sample_token(std::vector<float>{0, 1}, kNaN, 0.9f, draw), 1u);
    EXPECT_EQ(calls, 3);
}

TEST(SampleToken, SingleAndEmptyRowsGiveZero) {
    int calls = 0;
    const FixedDraw draw{123456789u, &calls};
    for (float t : {0.0f, 1.0f}) {
        EXPECT_EQ(sample_token(std::vector<float>{4}, t, 0.5f, draw), 0u);
        EXPECT_EQ(sample_token(std::vector<float>{}, t, 0.5f, draw), 0u);
    }
    EXPECT_EQ(calls, 2);  // the empty row still draws
}

TEST(SampleToken, FrequenciesFollowTheDistribution) {
    // Temperature 2 over logits ln(p) * 2 recovers p; top_p 1 keeps all four.
    const std::vector<double> p{0.1, 0.2, 0.3, 0.4};
    std::vector<float> logits;
    // A logit of 2 ln p divided by temperature 2 is ln p, so the softmax gives back p up to
    // rounding.
    for (double x : p) logits.push_back(static_cast<float>(2.0 * std::log(x)));
    const int n = 200000;
    std::vector<int> counts(4, 0);
    for (int i = 0; i < n; ++i) ++counts.at(sample_token(logits, 2.0f, 1.0f));
    for (std::size_t i = 0; i < 4; ++i) {
        // The binomial standard deviation is sqrt(n p (1 - p)). For p = 0.4 and n = 200000 it is
        // about 219, so the count may stray by up to about 1095.
        const double sd = std::sqrt(n * p[i] * (1 - p[i]));
        EXPECT_LT(std::abs(counts[i] - n * p[i]), 5 * sd) << i;  // five standard deviations
    }
}

TEST(SampleToken, ThreadsDrawDifferentStreams) {
    std::uint32_t a = 0, b = 0;
    std::thread t1([&] { a = thread_random_u32(); });
    std::thread t2([&] { b = thread_random_u32(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);  // 2^-32 chance of a false failure
}

}  // namespace
}  // namespace kestrune::core
