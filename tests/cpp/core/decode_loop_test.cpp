/*
 * Tests decode_loop using a scripted step function in place of a model. Script replays fixed logit
 * rows in order and records every token it is asked to run. The checks cover the max-token and
 * stop-token limits, NaN checks on the prompt row and on every step row, and errors passed through
 * from a failing step.
 */
#include "kestrune_core/src/generate.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kestrune::core {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Greedy rows that pick `id` out of four; a step records the tokens it ran.
std::vector<float> picks(std::uint32_t id) {
    std::vector<float> row(4, 0.0f);
    row[id] = 1.0f;
    return row;
}

struct Script {
    std::vector<std::vector<float>> rows;  // the rows the steps return, in order
    std::vector<std::uint32_t> ran;
    DecodeStep step() {
        return [this](std::uint32_t token) -> Result<std::vector<float>, CallError> {
            ran.push_back(token);
            // The token is recorded before the bound check, so a call past the script still
            // appears in ran.
            if (ran.size() > rows.size()) return err(internal_error("no more rows"));
            return rows[ran.size() - 1];
        };
    }
};

GenerateConfig greedy(std::size_t max_tokens, std::vector<std::uint32_t> stop = {}) {
    return GenerateConfig{std::move(stop), max_tokens, 0.0f, 1.0f};
}

TEST(DecodeLoop, EmitsUntilMaxTokensOrAStopTokenAndRunsAllButTheLastId) {
    Script s{{picks(2), picks(3), picks(1)}, {}};
    // The prompt row gives 1, then the steps on 1 and 2 give 2 and 3. That makes 3 ids, so 3
    // itself is never run.
    auto ids = decode_loop(picks(1), greedy(3), s.step());
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(s.ran, (std::vector<std::uint32_t>{1, 2}));

    Script stopping{{picks(2), picks(0)}, {}};
    // The step on 2 returns a row picking 0, the stop id, so the loop ends with two ids.
    ids = decode_loop(picks(1), greedy(10, {0}), stopping.step());
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 2}));  // the stop token is not emitted
    EXPECT_EQ(stopping.ran, (std::vector<std::uint32_t>{1, 2}));
}

TEST(DecodeLoop, EveryRowIsCheckedForNaNBeforeSampling) {
    std::vector<float> broken = picks(2);
    broken[3] = kNaN;
    // The second config has a nonzero third value and a zero fourth. The NaN check must still come
    // before any picking.
    for (const GenerateConfig& config : {greedy(5), GenerateConfig{{}, 5, 0.7f, 0.0f}}) {
        Script s{{picks(2), broken}, {}};
        auto ids = decode_loop(picks(1), config, s.step());
        ASSERT_FALSE(ids.ok());
        EXPECT_EQ(ids.error().kind, CallError::Kind::Runtime);
        EXPECT_EQ(ids.error().message, "logits contain NaN");
    }
    // A failing step ends the loop with its own error.
    Script short_script{{}, {}};
    // With no rows, the very first step fails.
    auto failed = decode_loop(picks(1), greedy(5), short_script.step());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no more rows");
}

TEST(DecodeLoop, WithNoIdWantedThePromptRowIsStillCheckedAndNothingRuns) {
    Script s{{}, {}};
    // With max_tokens 0, the loop returns an empty result and never calls the step.
    auto none = decode_loop(picks(1), greedy(0), s.step());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(s.ran.empty());
    // The prompt row is still checked for NaN even though no id is wanted.
    auto nan = decode_loop(std::vector<float>{0.0f, kNaN}, greedy(0), s.step());
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().message, "logits contain NaN");
}

}  // namespace
}  // namespace kestrune::core
