#include "app/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mirun::app::config {
namespace {

TEST(Config, BitrateText) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"2500", 2500},         {"+2500", 2500},         {" 2500", std::nullopt},         {"0", std::nullopt},
        {"-5", std::nullopt},   {"", std::nullopt},      {"+", std::nullopt},             {"4294967296", std::nullopt},
        {"4294967295", 4294967295u}, {"12345678901", std::nullopt}, {"25k", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_bitrate_kbps(text), want) << text;
}

// A bitrate the user set wins over the saved one; one that does not read leaves the saved one.
TEST(Config, UserBitrateWinsOverTheSavedOne) {
    const std::pair<const char*, uint32_t> cases[] = {{"1500", 1500}, {nullptr, 2500}, {"fast", 2500}, {"0", 2500}};
    for (const auto& [text, want] : cases) {
        if (text) ::setenv("MIRUN_BITRATE_KBPS", text, 1); else ::unsetenv("MIRUN_BITRATE_KBPS");
        EXPECT_EQ(encoder_bitrate_kbps(read_startup_config(), 2500), want) << (text ? text : "unset");
    }
    ::unsetenv("MIRUN_BITRATE_KBPS");
}

TEST(Config, InstanceNameKeepsSpacesButNeedsContent) {
    ::setenv("MIRUN_INSTANCE", "   ", 1);
    EXPECT_FALSE(instance_name());
    ::setenv("MIRUN_INSTANCE", "\xe3\x80\x80", 1);  // ideographic space only
    EXPECT_FALSE(instance_name());
    ::setenv("MIRUN_INSTANCE", " B ", 1);
    EXPECT_EQ(instance_name().value(), " B ");
    ::unsetenv("MIRUN_INSTANCE");
    EXPECT_FALSE(instance_name());
}

}  // namespace
}  // namespace mirun::app::config
