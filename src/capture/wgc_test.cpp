/*
 * Checks window choice, list texts and rectangle cover on hand-made values, so no display is
 * needed. A choice is checked by the handle of the window it returns. The one start function
 * called here gets an empty title, for which it returns before asking the desktop for its windows.
 */
#include "capture/wgc.hpp"

#include <gtest/gtest.h>

namespace mirun::capture {
namespace {

namespace wc = platform::window_capture;

TEST(WindowChoice, ExactTitleFirstThenSubstringIgnoringCase) {
    const std::vector<wc::WindowCandidate> windows{
        {"Untitled - Notepad", 1}, {"Notepad", 2}, {"OBS Studio", 3}, {"obs log", 4}};
    struct Case {
        const char* request;
        uint64_t want;  // 0: none
    } cases[] = {
        {"Notepad", 2},   // the exact title beats an earlier window that contains it
        {"notepad", 2},   // exact, ignoring case
        {"untitled", 1},  // substring
        {"OBS", 3},       // first substring match in enumeration order
        {"obs l", 4},    {"Calculator", 0}, {"", 0},  // nothing is picked for an empty title
    };
    for (const auto& c : cases) {
        auto w = choose_window(windows, c.request);
        // Handle 0 can stand for no match because the listed windows count from 1.
        EXPECT_EQ(w ? w->handle : 0, c.want) << c.request;
    }
}

TEST(WindowChoice, CaseFoldsInEveryScript) {
    const std::vector<wc::WindowCandidate> windows{
        {"Écran de jeu", 1}, {"ПРИВЕТ мир", 2}, {"Straße", 3}, {"ＯＢＳ　配信", 4}, {"ΣΟΦΙΑ", 5}};
    // Folding turns "ß" into "ss", which plain lower-casing would not do; full-width letters fold
    // to their full-width small forms.
    const std::pair<const char*, uint64_t> cases[] = {
        {"écran", 1}, {"привет", 2}, {"STRASSE", 3}, {"ｏｂｓ", 4}, {"σοφια", 5}, {"配信", 4},
    };
    for (const auto& [request, want] : cases) {
        auto w = choose_window(windows, request);
        EXPECT_EQ(w ? w->handle : 0, want) << request;
    }
    // Bytes that are no UTF-8 neither crash nor match everything.
    const std::vector<wc::WindowCandidate> broken{{std::string("Game\xff\xfe"), 9}};
    EXPECT_EQ(choose_window(broken, "game").value_or(wc::WindowCandidate{}).handle, 9u);
    // Each invalid byte becomes one replacement character: the request holds three in a row, the
    // title only two, so it is not contained.
    EXPECT_FALSE(choose_window(broken, "\xff\xfe\xfd"));
}

TEST(WindowChoice, EmptyTitleIsRefusedBeforeLookingAtTheDesktop) {
    auto c = start_wgc_window_capture("");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "window title is empty");
}

TEST(CaptureLists, TitlesSortByLowerCaseAndMonitorsCarryIndexSizeAndName) {
    // "Alpha" and "alpha" share a key, so the original titles decide, and capitals sort first in
    // byte order.
    EXPECT_EQ(window_titles_sorted({{"beta", 1}, {"Alpha", 2}, {"alpha", 3}, {"Beta", 4}}),
              (std::vector<std::string>{"Alpha", "alpha", "Beta", "beta"}));
    std::vector<wc::MonitorCandidate> m{{"DP-1", 7, 0, 0, 0, 1920, 1080}, {"", 8, 1, 1920, 0, 1280, 1024}};
    // Index 0 prints as 1, and an empty name leaves empty brackets.
    EXPECT_EQ(monitor_labels(m), (std::vector<std::string>{"1: 1920x1080 (DP-1)", "2: 1280x1024 ()"}));
}

TEST(FullScreen, WindowMustCoverItsMonitorOnEverySide) {
    const wc::Rect monitor{0, 0, 1920, 1080};
    // Reaching 8 pixels past each edge still counts as covering.
    EXPECT_TRUE(covers({-8, -8, 1928, 1088}, monitor));
    EXPECT_TRUE(covers(monitor, monitor));
    EXPECT_FALSE(covers({0, 0, 1920, 1079}, monitor));  // one pixel short at the bottom
    EXPECT_FALSE(covers({1, 0, 1920, 1080}, monitor));
}

}  // namespace
}  // namespace mirun::capture
