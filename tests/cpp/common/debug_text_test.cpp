// The pieces of debug forms: quoted and escaped texts, lists of numbers.
#include "common/debug_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrune {
namespace {

TEST(DebugText, QuotesAndEscapes) {
    struct Case {
        std::string_view text;
        const char* quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tline\nret\r", "\"tab\\tline\\nret\\r\""},
        {std::string_view("nul\0end", 7), "\"nul\\0end\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"it's \xc3\xa9", "\"it's \xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted);
    const std::size_t shape[] = {2, 64};
    EXPECT_EQ(debug_list(shape), "[2, 64]");
    // An empty list still prints its brackets.
    EXPECT_EQ(debug_list({}), "[]");
}

}  // namespace
}  // namespace kestrune
