#include "router_core/src/features.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::router {
namespace {

TEST(CountWords, SplitsAtUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::size_t words;
    };
    const Case cases[] = {
        {"", 0},
        {" \t\n\v\f\r ", 0},
        {"  one  two\tthree\n", 3},
        {"a\u00a0b\u3000c", 3},                // no-break and ideographic spaces separate
        {"a\u0085b\u1680c\u2000d\u200ae", 5},
        {"a\u2028b\u2029c\u202fd\u205fe", 5},
        {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "e", 1},  // information separators do not
        {"a\u200bb", 1},                        // nor does the zero-width space
        {"\u00e9t\u00e9 \u00e0", 2},
        {"\xff \xc2 \xc2\xa0\xe2\x80", 3},      // stray bytes are characters; C2 A0 is a space
        {"\xed\xa0\x80 x", 2},                 // an encoded surrogate is not white space
    };
    for (const Case& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace kestrune::router
