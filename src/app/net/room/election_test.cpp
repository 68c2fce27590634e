#include "app/net/room/election.hpp"

#include <gtest/gtest.h>

namespace mirun::app::net {
namespace {

TEST(PickNextHost, SmallestRemainingIdInByteOrder) {
    struct Case {
        std::vector<std::string> ids;
        std::string exclude;
        std::optional<std::string> chosen;
    } cases[] = {
        {{"0c55e9aa", "7be01d44", "3f9a0c21"}, "0c55e9aa", "3f9a0c21"},
        {{"0c55e9aa", "7be01d44", "9d000001"}, "0c55e9aa", "7be01d44"},
        {{"", "b", "a", "a"}, "x", "a"},                 // empty ids never win; repeats count once
        {{"ab", "a"}, "", "a"},                         // the shorter id first on a common prefix
        {{"\xc3\xa9", "z"}, "", "z"},                   // bytes compare unsigned
        {{"aaaa", "aaaa"}, "aaaa", std::nullopt},
        {{}, "", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(pick_next_host(c.ids, c.exclude), c.chosen);
}

TEST(TimelineShortId, CutsOnlyOnACharacterBoundary) {
    EXPECT_EQ(timeline_short_id("3f9a0c21"), "3f9a0c21");
    EXPECT_EQ(timeline_short_id("3f9a0c21ffff"), "3f9a0c21");
    EXPECT_EQ(timeline_short_id("abc"), "abc");
    // "aaaaaaa" + "é": the ninth byte continues the character, so the id stays whole.
    EXPECT_EQ(timeline_short_id("aaaaaaa\xc3\xa9z"), "aaaaaaa\xc3\xa9z");
    EXPECT_EQ(timeline_short_id("aaaaaaaa\xc3\xa9"), "aaaaaaaa");
}

}  // namespace
}  // namespace mirun::app::net
