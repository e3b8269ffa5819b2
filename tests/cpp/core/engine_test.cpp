/*
 * Tests how base_directory picks a base from a lookup that works like getenv: HOME first, then
 * USERPROFILE, else ".". A value that is not valid UTF-8 counts as unset. Also checks that
 * prefix_cache_directory appends .kestrune/prefix_cache to a base.
 */
#include "kestrune_core/src/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrune::core {
namespace {

struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::string expected;
};

TEST(BaseDirectory, FollowsHomeThenUserprofileThenCurrentDirectory) {
    const Case cases[] = {
        {"home wins", {{"HOME", "/home/a"}, {"USERPROFILE", "C:/Users/b"}}, "/home/a"},
        {"userprofile without home", {{"USERPROFILE", "C:/Users/b"}}, "C:/Users/b"},
        {"neither", {}, "."},
        {"empty home counts as set", {{"HOME", ""}, {"USERPROFILE", "/u"}}, ""},
        {"home not utf-8", {{"HOME", "/home/\xff"}, {"USERPROFILE", "/u"}}, "/u"},
        {"overlong utf-8 refused", {{"HOME", "/\xc0\xaf"}}, "."},
        {"truncated utf-8 refused", {{"HOME", "/caf\xc3"}}, "."},
        {"utf-8 accepted", {{"HOME", "/home/caf\xc3\xa9"}}, "/home/caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            // A missing variable maps to nullptr, which is how the lookup reports it unset.
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(base_directory(lookup).string(), c.expected) << c.label;
    }
}

TEST(BaseDirectory, CacheDirectoryJoinsKestruneAndPrefixCache) {
    EXPECT_EQ(prefix_cache_directory("/home/a").string(), "/home/a/.kestrune/prefix_cache");
    EXPECT_EQ(prefix_cache_directory(".").string(), "./.kestrune/prefix_cache");
    // An empty base gives a relative path with no leading separator.
    EXPECT_EQ(prefix_cache_directory("").string(), ".kestrune/prefix_cache");
}

}  // namespace
}  // namespace kestrune::core
