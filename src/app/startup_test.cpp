#include "app/startup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {
namespace {

// The encoders run with the user's MIRUN_BITRATE_KBPS when it reads as a bitrate, else with the
// saved one; start-up leaves the environment as it found it.
TEST(StartUp, SavedSettingsAndBitrateAreInPlaceBeforeAnyWorkerThread) {
    struct Case {
        const char* file;  // nullptr: no appearance file
        const char* user_kbps;  // nullptr: MIRUN_BITRATE_KBPS unset
        uint32_t encoder_kbps;
        uint32_t output_fps;
    } cases[] = {
        {R"({"publish_bitrate_kbps":2500,"output_fps":90,"canvas_bg":"#ff0000"})", nullptr, 2500, 60},
        {R"({"publish_bitrate_kbps":2500})", "1200", 1200, 30},
        {R"({"publish_bitrate_kbps":2500})", " 1200", 2500, 30},
        {R"({"output_fps":10})", nullptr, 4000, 15},
        {nullptr, "+6000", 6000, 30},
        {nullptr, nullptr, 4000, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", c.file ? c.file : "no file", c.user_kbps ? c.user_kbps : "unset"));
        testing::TempDataDir dir;
        base::env::set_value("XDG_CONFIG_HOME", (dir.root() / "config").string());
        if (c.user_kbps) ::setenv("MIRUN_BITRATE_KBPS", c.user_kbps, 1); else ::unsetenv("MIRUN_BITRATE_KBPS");
        if (c.file) {
            std::filesystem::create_directories(dir.dir());
            ASSERT_TRUE(base::write_file_atomic(dir.dir() / "appearance.json", c.file));
        }
        base::log::Capture logs;
        auto shared = bring_up_state();
        // The build's camera library lies in the vcam folder beside the test program.
        EXPECT_TRUE(logs.contains("仮想カメラ COM 登録 registered=true"));
        EXPECT_EQ(shared->session.encoder_bitrate_kbps.load(), c.encoder_kbps);
        EXPECT_EQ(base::env::value("MIRUN_BITRATE_KBPS"), c.user_kbps ? std::optional<std::string>(c.user_kbps) : std::nullopt);
        EXPECT_EQ(shared->compose.output_fps.snapshot(), c.output_fps);
        for (const auto& name : base::live_thread_names()) EXPECT_EQ(name, "main");
    }
    ::unsetenv("MIRUN_BITRATE_KBPS");
}

}  // namespace
}  // namespace mirun::app
