// The output commands through the program's own command table.
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"

namespace mirun::app::commands {
namespace {

class OutputCommands : public ::testing::Test {
protected:
    OutputCommands() {
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = SharedState::create();
        app_.net_tx = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    platform::shell::CommandReply invoke(std::string_view name, std::string_view args) {
        platform::shell::CommandReply reply{false, "<no answer>"};
        bool handled = invoke_handler(app_, command_table(), name, args, [&](auto r) { reply = std::move(r); });
        if (!handled) reply.text = "<unhandled>";
        return reply;
    }
    testing::TempDataDir data_;
    AppState app_;
    std::optional<net::NetReceiver> rx_;
};

TEST_F(OutputCommands, VirtualCameraSwitchIsStoredAndSaved) {
    EXPECT_TRUE(invoke("set_virtual_camera", R"({"on":true})").ok);
    EXPECT_TRUE(app_.shared->vcam.load());
    auto saved = base::read_file(data_.dir() / "appearance.json");
    ASSERT_TRUE(saved && *saved);
    EXPECT_NE((*saved)->find("\"virtual_camera\": true"), std::string::npos) << **saved;
    EXPECT_TRUE(invoke("set_virtual_camera", R"({"on":false})").ok);
    EXPECT_FALSE(app_.shared->vcam.load());
}

TEST_F(OutputCommands, StreamModeNeedsTheGpuDevice) {
    auto refused = invoke("set_stream_mode", R"({"on":true})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "GPU 合成が無効なため配信モードは使えません");
    EXPECT_FALSE(app_.shared->stream_mode.load());
    // Switching off never needs it.
    app_.shared->stream_mode = true;
    EXPECT_TRUE(invoke("set_stream_mode", R"({"on":false})").ok);
    EXPECT_FALSE(app_.shared->stream_mode.load());
}

TEST_F(OutputCommands, StreamViewRectCountsAsSetOnlyWithBothSidesPositive) {
    struct Case {
        const char* args;
        bool set;
    } cases[] = {{R"({"x":0,"y":119,"w":1000,"h":562})", true},
                 {R"({"x":5,"y":5,"w":0,"h":562})", false},
                 {R"({"x":5,"y":5,"w":-3,"h":562})", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(invoke("set_stream_view_rect", c.args).ok) << c.args;
        EXPECT_EQ(app_.shared->stream_view_rect.snapshot().set, c.set) << c.args;
    }
    auto r = app_.shared->stream_view_rect.snapshot();
    EXPECT_EQ(r.w, 0u);
}

}  // namespace
}  // namespace mirun::app::commands
