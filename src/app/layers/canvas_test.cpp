#include "app/layers/canvas.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace mirun::app {
namespace {

TEST(CanvasSize, EnvironmentTextTable) {
    const CanvasSize hd{1920, 1080};
    struct Case {
        const char* text;
        CanvasSize want;
    } cases[] = {
        {"1920x1080", hd},     {"+1920x+1080", hd},    {" 1920 x 1080 ", hd},  {"1920X1080", kDefaultCanvasSize},
        {"1920x", kDefaultCanvasSize}, {"x1080", kDefaultCanvasSize}, {"1920x1080x2", kDefaultCanvasSize},
        {"-1920x1080", kDefaultCanvasSize}, {"1920.0x1080", kDefaultCanvasSize}, {"+x1080", kDefaultCanvasSize},
        {"99999999999999999999x1080", kDefaultCanvasSize},
    };
    for (const auto& k : cases) EXPECT_EQ(resolve_canvas_size(std::nullopt, k.text), k.want) << k.text;
    EXPECT_EQ(resolve_canvas_size(std::nullopt, std::nullopt), kDefaultCanvasSize);
    EXPECT_EQ(resolve_canvas_size(CanvasSize{2560, 1440}, "1920x1080"), (CanvasSize{2560, 1440}));
}

TEST(CanvasSize, SizesOutsideTheSupportedRangeFallBackWithAWarning) {
    struct Case {
        CanvasSize saved;
        CanvasSize want;
    } cases[] = {
        {{0, 0}, kDefaultCanvasSize},       {{639, 360}, kDefaultCanvasSize},  {{640, 359}, kDefaultCanvasSize},
        {{7681, 4320}, kDefaultCanvasSize}, {{7680, 4321}, kDefaultCanvasSize}, {{640, 360}, {640, 360}},
        {{7680, 4320}, {7680, 4320}},
    };
    for (const auto& k : cases) {
        base::log::Capture cap;
        EXPECT_EQ(resolve_canvas_size(k.saved, std::nullopt), k.want);
        EXPECT_EQ(cap.contains("outside"), !(k.want == k.saved)) << k.saved.width << "x" << k.saved.height;
    }
    EXPECT_EQ(resolve_canvas_size(std::nullopt, "100x100"), kDefaultCanvasSize);
}

TEST(CanvasSize, FirstReadFixesTheSizeForTheRun) {
    EXPECT_EQ(canvas_size(), kDefaultCanvasSize);
    init_canvas_size(CanvasSize{1920, 1080}, "640x480");
    EXPECT_EQ(canvas_size(), kDefaultCanvasSize);
}

}  // namespace
}  // namespace mirun::app
