/*
 * Checks both directions of the saved settings against a temporary data folder. One test writes
 * JSON by hand, loads it and applies it to a new state; the other saves a state, compares the file
 * byte for byte, then changes three cells and loads them back. The expected defaults are those a
 * fresh state is constructed with, so a changed default must be changed here too.
 */
#include "app/state/appearance.hpp"

#include <gtest/gtest.h>

#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"

namespace mirun::app {
namespace {

using testing::TempDataDir;

// A failed assertion here returns from this helper only; the calling test goes on and fails at its
// own load or comparison.
void write_appearance(const TempDataDir& d, std::string_view text) {
    ASSERT_TRUE(base::write_file_atomic(d.dir() / "appearance.json", text));
}

TEST(Appearance, SavedValuesApplyWithClampsAndColourRule) {
    struct Case {
        const char* json;
        uint32_t output_fps;
        uint32_t publish_fps;
        std::optional<Rgb> bg;
        uint32_t kbps = 4000;
        float vad = 0.04f;
    } cases[] = {
        {R"({"output_fps":10,"canvas_bg":"#ff0000"})", 15, 30, Rgb{255, 0, 0}},
        {R"({"output_fps":90,"canvas_bg":"ff0000"})", 60, 30, std::nullopt},
        {R"({"publish_fps":0,"canvas_bg":""})", 30, 1, std::nullopt},
        {R"({"publish_fps":75,"output_fps":null,"canvas_bg":null})", 30, 60, std::nullopt},
        // Held to the setters' ranges: 500..20000 kbit/s and 0.01..0.5.
        {R"({"publish_bitrate_kbps":4294967295,"vad_threshold":1e38})", 30, 30, std::nullopt, 20000, 0.5f},
        {R"({"publish_bitrate_kbps":0,"vad_threshold":-1e308})", 30, 30, std::nullopt, 500, 0.01f},
        {R"({"publish_bitrate_kbps":8000,"vad_threshold":0.2})", 30, 30, std::nullopt, 8000, 0.2f},
    };
    // Each case gets its own folder and state, so a field missing from its JSON shows the
    // constructed default and nothing left by the case before. A JSON null counts as missing: the
    // null output_fps still gives 30.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.json);
        TempDataDir d;
        write_appearance(d, k.json);
        auto saved = load_appearance();
        ASSERT_TRUE(saved);
        auto st = SharedState::create();
        apply_saved_settings(*st, *saved);
        EXPECT_EQ(st->compose.output_fps.snapshot(), k.output_fps);
        EXPECT_EQ(st->session.publish_fps.snapshot(), k.publish_fps);
        EXPECT_EQ(st->compose.canvas_bg.snapshot(), k.bg);
        EXPECT_EQ(st->session.publish_bitrate_kbps.snapshot(), k.kbps);
        EXPECT_FLOAT_EQ(st->session.vad_threshold.snapshot(), k.vad);
    }
}

TEST(Appearance, SaveWritesTheExactLayoutThroughTheAtomicWriter) {
    TempDataDir d;
    auto st = SharedState::create();
    ASSERT_TRUE(save_appearance(*st));
    auto text = base::read_file(d.dir() / "appearance.json");
    ASSERT_TRUE(text && *text);
    // The closing brace is indented by two spaces because the text is nested under "a" and "b"
    // below.
    const std::string modeb =
        "{\n    \"circle_size\": 0.18,\n    \"circle_gap\": 0.03,\n    \"border_width\": 3.0,\n"
        "    \"shape\": \"circle\",\n    \"template\": \"selfH\",\n    \"show_self\": false,\n"
        "    \"arrange_on\": false,\n    \"style_set\": false\n  }";
    // The canvas is 1280 by 720 although nobody chose one, since a fresh state starts with the
    // size in force.
    const std::string expected = "{\n  \"a\": " + modeb + ",\n  \"b\": " + modeb +
                                 ",\n  \"canvas\": [\n    1280,\n    720\n  ],\n  \"publish_fps\": 30,\n"
                                 "  \"publish_bitrate_kbps\": 4000,\n  \"vad_threshold\": 0.04,\n  \"canvas_bg\": null,\n"
                                 "  \"virtual_camera\": false,\n  \"output_fps\": 30,\n  \"arrange_mode\": null\n}";
    EXPECT_EQ(**text, expected);
    // Only the final file remains: the writer's temporary file was renamed over it.
    size_t files = 0;
    // Adds one for a regular file and nothing for a folder.
    for (auto& e : std::filesystem::directory_iterator(d.dir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // The middle channel is below 0x10 to show that each channel is written as two digits: 0x01
    // gives "01".
    st->compose.canvas_bg.set(Rgb{0xab, 0x01, 0xff});
    st->compose.canvas_selected.set(CanvasSize{1920, 1080});
    st->layout.arrange_mode_pref.set("self");
    ASSERT_TRUE(save_appearance(*st));
    auto back = load_appearance();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->canvas_bg, "#ab01ff");
    EXPECT_EQ(back->canvas, (CanvasSize{1920, 1080}));
    EXPECT_EQ(back->arrange_mode, "self");
}

}  // namespace
}  // namespace mirun::app
