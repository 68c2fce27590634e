// The output commands through the program's own command table.
#include <gtest/gtest.h>

#include "app/commands/command_table_test_fixture.hpp"
#include "app/commands/commands.hpp"
#include "capture/spout_plugin.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"

#include <future>

namespace mirun::app::commands {
namespace {

// Drives the commands for the virtual camera, stream mode, the stream view and the Spout plug-in
// through the command table, then reads the shared state, the saved file or the reply text. The
// first three answer within the call, so their effect is checked at once. The plug-in install
// answers later from another thread and is waited for through a promise.
class OutputCommands : public CommandTableTest {};

TEST_F(OutputCommands, VirtualCameraSwitchIsStoredAndSaved) {
    EXPECT_TRUE(invoke("set_virtual_camera", R"({"on":true})").ok);
    EXPECT_TRUE(app_.shared->compose.vcam.load());
    auto saved = base::read_file(data_.dir() / "appearance.json");
    // Both the read result and the value inside it must hold before the text is reached through
    // **saved.
    ASSERT_TRUE(saved && *saved);
    EXPECT_NE((*saved)->find("\"virtual_camera\": true"), std::string::npos) << **saved;
    EXPECT_TRUE(invoke("set_virtual_camera", R"({"on":false})").ok);
    EXPECT_FALSE(app_.shared->compose.vcam.load());
}

// Without a GPU device the CPU path's canvas fills the view.
TEST_F(OutputCommands, StreamModeSwitchesWithoutAGpuDevice) {
    ASSERT_FALSE(*app_.shared->compose.gpu_device.lock());
    EXPECT_TRUE(invoke("set_stream_mode", R"({"on":true})").ok);
    EXPECT_TRUE(app_.shared->compose.stream_mode.load());
    EXPECT_TRUE(invoke("set_stream_mode", R"({"on":false})").ok);
    EXPECT_FALSE(app_.shared->compose.stream_mode.load());
}

// A width of 0 or less leaves the rectangle marked as not set, yet the command itself still
// succeeds.
TEST_F(OutputCommands, StreamViewRectCountsAsSetOnlyWithBothSidesPositive) {
    struct Case {
        const char* args;
        bool set;
    } cases[] = {{R"({"x":0,"y":119,"w":1000,"h":562})", true},
                 {R"({"x":5,"y":5,"w":0,"h":562})", false},
                 {R"({"x":5,"y":5,"w":-3,"h":562})", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(invoke("set_stream_view_rect", c.args).ok) << c.args;
        EXPECT_EQ(app_.shared->compose.stream_view_rect.snapshot().set, c.set) << c.args;
    }
    auto r = app_.shared->compose.stream_view_rect.snapshot();
    // Left by the last case: the width of -3 is stored as 0 and does not wrap to a large unsigned
    // number.
    EXPECT_EQ(r.w, 0u);
}

// The install answers from its own thread; the command thread is free meanwhile.
TEST_F(OutputCommands, SpoutPluginCommandsAnswerAndTheInstallRepliesWhenDone) {
    // Points the configuration folder into the test's own data before the first status call, so
    // the obs-studio folder made next is the one detected.
    base::env::set_value("XDG_CONFIG_HOME", (data_.root() / "config").string());
    std::filesystem::create_directories(data_.root() / "config/obs-studio");
    EXPECT_EQ(invoke("get_spout_status", "{}").text,
              R"({"obs_detected":true,"already_installed":false,"should_prompt":true})");
    // The shared invoke helper is not used here, because the reply arrives after invoke_handler
    // has returned.
    std::promise<platform::shell::CommandReply> answered;
    auto answer = answered.get_future();
    ASSERT_TRUE(invoke_handler(app_, command_table(), "install_spout_plugin", "{}",
                               [&](auto r) { answered.set_value(std::move(r)); }));
    // Ends the test after 30 seconds without a reply; get() alone would block for good.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = answer.get();
    // The plug-in lies beside the test program where the build made it (where libobs is installed).
    const auto built = capture::spout_plugin_paths(std::nullopt).source;
    // Either outcome is valid, depending on whether the build made the plug-in, so each branch
    // checks its own reply and status.
    if (built && std::filesystem::is_directory(*built)) {
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(r.text.starts_with("\"OBS 用 Spout2 プラグインを導入しました。")) << r.text;
        EXPECT_TRUE(std::filesystem::exists(data_.root() / "config/obs-studio/plugins" / capture::kSpoutPluginName /
                                            "bin/64bit" / (std::string(capture::kSpoutPluginName) + ".so")));
        EXPECT_EQ(invoke("get_spout_status", "{}").text,
                  R"({"obs_detected":true,"already_installed":true,"should_prompt":false})");
    } else {
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.text.starts_with("自動導入に失敗しました（同梱の mirun-spout-source フォルダが見つかりませんでした）")) << r.text;
        // should_prompt was true before the attempt and is false now, although nothing was
        // installed: a failed install also ends the prompt.
        EXPECT_EQ(invoke("get_spout_status", "{}").text,
                  R"({"obs_detected":true,"already_installed":false,"should_prompt":false})");
    }
    EXPECT_TRUE(invoke("dismiss_spout_prompt", "{}").ok);
    // The variable belongs to the whole process, so it is removed before other tests run.
    base::env::unset_value("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace mirun::app::commands
