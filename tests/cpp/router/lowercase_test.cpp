#include "router_core/src/lowercase.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::router {
namespace {

struct Case {
    const char* input;
    const char* expected;  // what Python's str.lower() gives
};

TEST(UnicodeLower, AgreesWithPythonStrLower) {
    const Case cases[] = {
        {"", ""},
        {"My SSN Is 123", "my ssn is 123"},
        {"MY NAME \u0130S", "my name i\u0307s"},  // one character becomes two
        {"\u0130\u0130", "i\u0307i\u0307"},
        {"\u212a", "k"},                       // Kelvin sign
        {"OUR API \u212aEY", "our api key"},
        {"\u1e9e", "\u00df"},                  // capital sharp s
        {"\u023a", "\u2c65"},                  // two UTF-8 bytes become three
        {"\ufb03", "\ufb03"},                  // a ligature has no lower-case mapping
        {"HELLO \u0414\u041e\u041c", "hello \u0434\u043e\u043c"},
        {"\u10a0", "\u2d00"},
        // Final sigma: capital sigma after a cased letter and not before one becomes final.
        {"\u03a3", "\u03c3"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
        {"\u039f\u0394\u039f\u03a3 A", "\u03bf\u03b4\u03bf\u03c2 a"},
        {"A\u03a3B", "a\u03c3b"},
        {"A\u03a3.", "a\u03c2."},
        {"A.\u03a3", "a.\u03c2"},                // '.' is case-ignorable
        {"A\u03a3\u0301", "a\u03c2\u0301"},
        {"A\u03a3\u0301B", "a\u03c3\u0301b"},
        {" \u03a3 ", " \u03c3 "},
        {"x\u03a3\u03a3", "x\u03c3\u03c2"},
    };
    for (const Case& c : cases) {
        auto lower = unicode_lower(c.input);
        ASSERT_TRUE(lower.ok()) << c.input;
        EXPECT_EQ(*lower, c.expected) << c.input;
    }
}

TEST(UnicodeLower, PiecesSplitAtSpacesKeepTheSigmaContext) {
    // Small pieces (down to the longest word and its space, 9 bytes) force splits at every
    // space; the result must equal the one-piece result.
    const std::string text = "\u039f\u0394\u039f\u03a3 A\u03a3 \u03a3A \u0130 A.\u03a3 \u03a3\u03a3\u03a3 ABC";
    auto whole = unicode_lower(text);
    ASSERT_TRUE(whole.ok());
    for (std::size_t chunk = 9; chunk <= text.size(); ++chunk) {
        auto pieces = unicode_lower(text, chunk);
        ASSERT_TRUE(pieces.ok()) << chunk;
        EXPECT_EQ(*pieces, *whole) << chunk;
    }
    EXPECT_FALSE(unicode_lower("\u03a3\u03a3\u03a3\u03a3", 3).ok());  // no break within a piece
}

}  // namespace
}  // namespace kestrune::router
