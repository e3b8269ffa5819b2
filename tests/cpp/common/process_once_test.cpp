/*
 * Tests ProcessOnce, which runs a maker function and hands every caller the stored result.
 * Depending on OnFailure, a failed result is either kept for good or made again on the next call.
 * A success is kept in both modes. With a key type, each key gets its own making. Callers that
 * arrive together wait on a single making instead of each running their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/never_destroyed.h"
#include "common/result.h"

namespace kestrune {
namespace {

using Made = Result<int, std::string>;

// make() fails on its first call and succeeds with 7 on every later one.
TEST(ProcessOnce, AFailureIsKeptOrMadeAgainAsAsked) {
    const struct {
        OnFailure on_failure;
        bool second_ok;
        int calls;
    } cases[] = {{OnFailure::Keep, false, 1}, {OnFailure::Retry, true, 2}};
    for (const auto& c : cases) {
        ProcessOnce<Made> once(c.on_failure);
        int calls = 0;
        auto make = [&]() -> Made {
            if (++calls == 1) return err(std::string("not yet"));
            return 7;
        };
        const Made first = once.get(make);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "not yet");
        const Made second = once.get(make);
        EXPECT_EQ(second.ok(), c.second_ok);
        const Made third = once.get(make);  // a success is kept either way
        EXPECT_EQ(third.ok(), c.second_ok);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(ProcessOnce, EachKeyIsMadeOnceOnItsOwn) {
    ProcessOnce<Made, int> once(OnFailure::Keep);
    std::vector<int> made_for;
    auto make_for = [&](int key) {
        // This records each key whose maker actually runs, so a repeated key that is answered from
        // the stored result adds nothing to made_for.
        return [&made_for, key]() -> Made {
            made_for.push_back(key);
            return key * 10;
        };
    };
    EXPECT_EQ(*once.get(1, make_for(1)), 10);
    EXPECT_EQ(*once.get(2, make_for(2)), 20);
    EXPECT_EQ(*once.get(1, make_for(1)), 10);
    EXPECT_EQ(made_for, (std::vector<int>{1, 2}));
}

TEST(ProcessOnce, CallersAtOnceShareOneMaking) {
    static NeverDestroyed<ProcessOnce<Made>> once(OnFailure::Keep);
    std::atomic<int> calls = 0;
    std::vector<std::thread> threads;
    std::vector<int> got(8);
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            got[i] = *once->get([&]() -> Made {
                ++calls;
                // The sleep keeps the first making running while the other seven threads call get,
                // so calls == 1 shows that they waited for it rather than making their own.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return 3;
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, std::vector<int>(8, 3));
}

}  // namespace
}  // namespace kestrune
