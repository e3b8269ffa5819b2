// UTF-8 checks, NUL-bounded buffers, whitespace splitting and unsigned decimals.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "gpu_detect/text_fields.h"

namespace {

using namespace kestrune::gpu;
using kestrune::is_valid_utf8;
using std::nullopt;

// Only shortest-form encodings of scalar values pass. Lone or cut-short continuations, overlong
// forms, surrogates, values above U+10FFFF and bytes F5 to FF fail. U+D7FF and U+10FFFF sit on the
// edges and pass.
TEST(Utf8, WellFormedOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xc3\xbc", true},              // U+00FC
        {"\xe2\x82\xac", true},          // U+20AC
        {"\xf0\x9f\x98\x80", true},      // U+1F600
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xed\x9f\xbf", true},          // U+D7FF
        {"\x80", false},                 // lone continuation
        {"\xc3", false},                 // cut short
        {"\xc0\xaf", false},             // overlong '/'
        {"\xc1\xbf", false},             // overlong
        {"\xe0\x9f\xbf", false},         // overlong three-byte
        {"\xed\xa0\x80", false},         // surrogate U+D800
        {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xe2\x82", false},
        {"\xe2\x28\xac", false},         // bad continuation
        {"a\xf0\x9f\x98", false},
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString shows the bytes escaped, so a failing case stays readable.
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    }
}

// Only the bytes before the first NUL, or the whole buffer when there is none, are taken and
// checked for UTF-8. Invalid bytes after the NUL are ignored, invalid bytes before it give
// nullopt, and a full buffer is never read past its size.
TEST(Utf8, TextBeforeNulStaysInsideTheBuffer) {
    const std::array<char, 8> terminated = {'a', 'b', '\0', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(text_before_nul(terminated.data(), terminated.size()), "ab");
    const std::array<char, 4> full = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(text_before_nul(full.data(), full.size()), "abcd");
    const std::array<char, 4> empty{};
    EXPECT_EQ(text_before_nul(empty.data(), empty.size()), "");
    const std::array<char, 4> bad = {'\xff', '\0', 'a', 'b'};
    EXPECT_EQ(text_before_nul(bad.data(), bad.size()), nullopt);
    const std::array<char, 4> bad_after_nul = {'o', 'k', '\0', '\xff'};
    EXPECT_EQ(text_before_nul(bad_after_nul.data(), bad_after_nul.size()), "ok");
}

// Only digits pass, with at most one leading plus, and the value must fit 64 bits: 2^64 − 1 parses
// and one more fails. Leading zeros pass. Any minus, even "-0", fails, and so do spaces, hex,
// fractions and units.
TEST(TextFields, UnsignedDecimals) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"16384", 16384},
        {"+16384", 16384},
        {"0016", 16},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", nullopt},
        {"99999999999999999999", nullopt},
        {"", nullopt},
        {"+", nullopt},
        {"++1", nullopt},
        {"-1", nullopt},
        {"-0", nullopt},
        {"1kB", nullopt},
        {" 1", nullopt},
        {"0x10", nullopt},
        {"1.5", nullopt},
    };
    for (const auto& [word, value] : cases) {
        EXPECT_EQ(parse_unsigned_decimal(word), value) << word;
    }
}

// split_whitespace treats spaces, tabs, CR and LF alike and keeps no empty word. split keeps every
// empty piece, so "" gives one empty piece and a trailing separator gives a trailing empty one.
TEST(TextFields, Splitting) {
    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_whitespace("  MemTotal: \t 16384  kB\r"), (Words{"MemTotal:", "16384", "kB"}));
    EXPECT_EQ(split_whitespace(""), Words{});
    EXPECT_EQ(split_whitespace(" \t\n"), Words{});
    EXPECT_EQ(split("a::b", ':'), (Words{"a", "", "b"}));
    EXPECT_EQ(split("", '\n'), Words{""});
    EXPECT_EQ(split("x\n", '\n'), (Words{"x", ""}));
}

// read_file gives nullopt when opening or reading fails. Files under /proc report size 0, so they
// have to be read until the end.
TEST(TextFields, ReadFile) {
    EXPECT_EQ(read_file("/nonexistent/file"), nullopt);
    EXPECT_EQ(read_file("/"), nullopt);  // a folder opens but does not read
    const auto self = read_file("/proc/self/status");  // size 0 in stat, read to the end anyway
    ASSERT_TRUE(self);
    EXPECT_NE(self->find("Name:"), std::string::npos);
}

}  // namespace
