/*
 * Feeds kind and value pairs to both parsers and checks which alternative comes back and what it
 * holds, with emphasis on missing, malformed and overflowing values.
 */
#include "app/sources/source_choice.hpp"

#include <gtest/gtest.h>

namespace mirun::app::sources {
namespace {

TEST(SourceChoice, KindsAndIndicesParseAsThePagesSendThem) {
    using V = std::optional<std::string>;
    // std::get throws when another alternative is held, so these lines check the kind as well as
    // the value.
    EXPECT_EQ(std::get<SourceCamera>(parse_capture_source("camera", V("abc"))).index, 0u);
    EXPECT_EQ(std::get<SourceMonitor>(parse_capture_source("monitor", V("+2"))).index, 2u);
    EXPECT_EQ(std::get<SourceMonitor>(parse_capture_source("monitor", V("-1"))).index, 0u);
    // One more than a uint32_t can hold: the result is 0 rather than a clamped maximum.
    EXPECT_EQ(std::get<SourceMonitor>(parse_capture_source("monitor", V("4294967296"))).index, 0u);
    EXPECT_EQ(std::get<SourceMonitor>(parse_capture_source("monitor", std::nullopt)).index, 0u);
    EXPECT_EQ(std::get<SourceWindow>(parse_capture_source("window", std::nullopt)).title, "");
    EXPECT_EQ(std::get<SourceSpout>(parse_capture_source("spout", V("VTS"))).name, "VTS");
    EXPECT_TRUE(std::holds_alternative<SourceNone>(parse_capture_source("spout", V(""))));
    EXPECT_TRUE(std::holds_alternative<SourceNone>(parse_capture_source("spout", std::nullopt)));
    EXPECT_TRUE(std::holds_alternative<SourceOff>(parse_capture_source("off", std::nullopt)));
    // Kinds are matched with their case, so "Off" is an unknown kind and not the off choice.
    EXPECT_TRUE(std::holds_alternative<SourceNone>(parse_capture_source("Off", std::nullopt)));
    EXPECT_TRUE(std::holds_alternative<SourceNone>(parse_capture_source("none", std::nullopt)));

    // The game source has no spout alternative, so even a named sender gives none.
    EXPECT_TRUE(std::holds_alternative<SourceNone>(parse_game_source("spout", V("x"))));
    EXPECT_TRUE(std::holds_alternative<SourceNone>(parse_game_source("off", std::nullopt)));
    EXPECT_EQ(std::get<SourceWindow>(parse_game_source("window", V("Game"))).title, "Game");
    EXPECT_EQ(std::get<SourceCamera>(parse_game_source("camera", V("1"))).index, 1u);
}

}  // namespace
}  // namespace mirun::app::sources
