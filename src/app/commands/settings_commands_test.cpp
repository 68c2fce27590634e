// The output and appearance setters through the program's own command table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/commands/command_table_test_fixture.hpp"
#include "app/commands/commands.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "audio/audio_host.hpp"
#include "audio/scripted_host.hpp"
#include "base/files.hpp"

namespace mirun::app::commands {
namespace {

// Runs the setters with an audio host that has no devices and a temporary data directory. The
// tests compare three things after a call: its answer, the cell in the shared state and the text
// of appearance.json.
class SettingsCommands : public CommandTableTest {
protected:
    SettingsCommands() {
        // The voice threshold restarts the microphone: a host without devices answers at once and
        // leaves no capture thread behind.
        audio::set_audio_host(audio::make_scripted_host({}));
    }
    // Two things can go wrong, the read itself and the absence of the file, and the two checks
    // cover both. The replacement text is not JSON, so it cannot be mistaken for saved settings.
    std::string appearance_file() {
        auto text = base::read_file(data_.dir() / "appearance.json");
        return text && *text ? **text : std::string("<missing>");
    }
};

// Each saving setter clamps, stores, and leaves appearance.json exactly as the cells now say.
TEST_F(SettingsCommands, NumericSettersClampStoreAndRewriteTheFile) {
    // Whole numbers and fractions share one double column. The rows take values at, inside and
    // beyond the limits, such as 14, 15, 60 and 120 for the output rate.
    struct Case {
        const char* command;
        const char* key;
        double sent;
        double stored;
    } cases[] = {
        {"set_output_fps", "fps", 0, 15},          {"set_output_fps", "fps", 14, 15},
        {"set_output_fps", "fps", 15, 15},         {"set_output_fps", "fps", 60, 60},
        {"set_output_fps", "fps", 120, 60},        {"set_publish_fps", "fps", 0, 1},
        {"set_publish_fps", "fps", 24, 24},        {"set_publish_fps", "fps", 61, 60},
        {"set_publish_bitrate", "kbps", 100, 500}, {"set_publish_bitrate", "kbps", 8000, 8000},
        {"set_publish_bitrate", "kbps", 50000, 20000},
        {"set_vad_threshold", "v", 0, 0.01f},     {"set_vad_threshold", "v", 0.2, 0.2f},
        {"set_vad_threshold", "v", 0.9, 0.5f},
    };
    auto& st = *app_.shared;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.sent));
        // Doubled braces print as single ones, so the text becomes {"fps":14}. A double without a
        // fraction is printed without a decimal point, which matters because the rates accept
        // whole numbers only.
        auto args = fmt::format(R"({{"{}":{}}})", c.key, c.sent);
        ASSERT_TRUE(invoke(c.command, args).ok);
        // The cell is picked by the command's name, and whatever is not named falls through to the
        // bitrate. A new command in the table needs its own branch here.
        double stored = std::string_view(c.command) == "set_output_fps"    ? st.compose.output_fps.snapshot()
                        : std::string_view(c.command) == "set_publish_fps" ? st.session.publish_fps.snapshot()
                        : std::string_view(c.command) == "set_vad_threshold"
                            ? st.session.vad_threshold.snapshot()
                            : st.session.publish_bitrate_kbps.snapshot();
        // Compared as float, because the threshold is stored as one and 0.2f widened to double
        // differs from 0.2.
        EXPECT_FLOAT_EQ(static_cast<float>(stored), static_cast<float>(c.stored));
        // Checked after every call, so a setter that stores without saving fails in its own row.
        EXPECT_EQ(appearance_file(), appearance_json_text(appearance_values(st)));
    }
    // A fraction or a negative number for a whole number fails before the body runs.
    EXPECT_FALSE(invoke("set_output_fps", R"({"fps":-1})").ok);
    EXPECT_FALSE(invoke("set_output_fps", R"({"fps":29.5})").ok);
    // The last accepted output rate in the table was 120, stored as 60, and the two rejected calls
    // have not touched it.
    EXPECT_EQ(st.compose.output_fps.snapshot(), 60u);
}

// The leading '#' decides whether there is a background at all; what follows only decides its
// colour. The short form "#0f0" is not expanded and gives black, and a doubled '#' is tolerated.
TEST_F(SettingsCommands, CanvasBackgroundColourRules) {
    struct Case {
        const char* args;
        std::optional<Rgb> stored;
    } cases[] = {
        {R"({"color":"#00ff00"})", Rgb{0, 255, 0}}, {R"({"color":"#0f0"})", Rgb{0, 0, 0}},
        {R"({"color":"##00ff00"})", Rgb{0, 255, 0}}, {R"({"color":"00ff00"})", std::nullopt},
        {R"({"color":""})", std::nullopt},           {R"({"color":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Starts each case from a colour that no case expects, so a setter that does nothing
        // cannot pass.
        app_.shared->compose.canvas_bg.set(Rgb{1, 2, 3});
        ASSERT_TRUE(invoke("set_canvas_bg", c.args).ok);
        EXPECT_EQ(app_.shared->compose.canvas_bg.snapshot(), c.stored);
        EXPECT_EQ(appearance_file(), appearance_json_text(appearance_values(*app_.shared)));
    }
}

// A valid size is stored first, so that each refusal can be shown to leave both the cell and the
// file as they were.
TEST_F(SettingsCommands, CanvasSizeOutsideTheComposableRangeIsRefusedAndNotStored) {
    ASSERT_TRUE(invoke("set_canvas_resolution", R"({"w":1920,"h":1080})").ok);
    EXPECT_EQ(app_.shared->compose.canvas_selected.snapshot(), (CanvasSize{1920, 1080}));
    auto saved = appearance_file();
    // Apart from 0x0, each size misses the range by a single pixel on one side: 639 is just below
    // the smallest width, 7681 just above the largest, and 4321 just above the largest height.
    for (const char* args : {R"({"w":0,"h":0})", R"({"w":639,"h":360})", R"({"w":7681,"h":4320})",
                             R"({"w":1280,"h":4321})"}) {
        SCOPED_TRACE(args);
        auto r = invoke("set_canvas_resolution", args);
        EXPECT_FALSE(r.ok);
        // The message must tell the user which sizes work, so its lower limit is looked for in the
        // text.
        EXPECT_NE(r.text.find("640x360"), std::string::npos) << r.text;
        EXPECT_EQ(app_.shared->compose.canvas_selected.snapshot(), (CanvasSize{1920, 1080}));
        EXPECT_EQ(appearance_file(), saved);
    }
    // Both ends of the range are usable.
    EXPECT_TRUE(invoke("set_canvas_resolution", R"({"w":640,"h":360})").ok);
    EXPECT_TRUE(invoke("set_canvas_resolution", R"({"w":7680,"h":4320})").ok);
}

TEST_F(SettingsCommands, PreviewGridAndNameCardStyleAreNotSaved) {
    ASSERT_TRUE(invoke("set_preview_grid", R"({"on":true})").ok);
    EXPECT_TRUE(app_.shared->compose.preview_keep_alpha.load());
    ASSERT_TRUE(invoke("set_namecard_style",
                       R"({"timing":"speaking","fontSize":0.5,"offsetY":-4,"outerStroke":-2,"innerStroke":1,
                           "bold":false,"titleBold":true,"showTitle":false,"nameColor":"red","outerColor":"#102030",
                           "innerColor":"#ffffff","nameBg":true,"nameBgColor":"#000000","nameBgAlpha":1.5,
                           "nameBgRadius":-1,"nameBgPill":true,"nameBgWidthPct":-5,"fontFamily":"Noto"})")
                    .ok);
    // The numbers show the repairs: 0.5 is raised to 1, the stroke of -2 to 0, the alpha of 1.5
    // lowered to 1, and the colour "red" becomes black.
    auto s = app_.shared->layout.namecard.snapshot();
    EXPECT_EQ(s.font_size, 1.0f);
    EXPECT_EQ(s.outer_stroke, 0.0f);
    EXPECT_EQ(s.name_bg_alpha, 1.0f);
    EXPECT_EQ(s.name_color, (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(s.outer_color, (std::array<uint8_t, 3>{0x10, 0x20, 0x30}));
    // Not even an empty file may appear, since neither of the two commands saves.
    EXPECT_EQ(appearance_file(), "<missing>");
}

// A kill at any moment of a loop of saving setters leaves the old or the new file whole.
TEST_F(SettingsCommands, KilledDuringSavingSettersLeavesAWholeFile) {
    // The rounds share one data directory, so from the second round on the child overwrites a file
    // that already exists, which is the case where a half-written file would show.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop; only the kill below ends it. The changing values
            // make successive files differ: the output rate runs from 15 to 60, and the background
            // alternates between a colour and none.
            for (uint32_t i = 0;; ++i) {
                invoke("set_publish_fps", fmt::format(R"({{"fps":{}}})", i % 60));
                invoke("set_canvas_bg", i % 2 ? R"({"color":"#123456"})" : R"({"color":null})");
                invoke("set_output_fps", fmt::format(R"({{"fps":{}}})", 15 + i % 46));
            }
        }
        // The deadline keeps a child that never saves from hanging the test; the loop then ends
        // and the check of the text decides.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(data_.dir() / "appearance.json") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Spreads the kill over different moments of the save. The remainder applies to the
        // product only: round 0 waits 500 microseconds, round 20 waits 20440, and round 21 starts
        // low again with 1437.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * round % 20000));
        // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up its write.
        kill(pid, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so that nothing writes to the file while it is
        // read and no zombie process remains.
        waitpid(pid, &status, 0);
        auto text = appearance_file();
        EXPECT_TRUE(parse_persisted_settings(text)) << text;
    }
}

}  // namespace
}  // namespace mirun::app::commands
