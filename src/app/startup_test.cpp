#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {
namespace {

TEST(StartUp, SavedSettingsAndBitrateAreInPlaceBeforeAnyWorkerThread) {
    struct Case {
        const char* file;  // nullptr: no appearance file
        const char* bitrate;
        uint32_t output_fps;
    } cases[] = {
        {R"({"publish_bitrate_kbps":2500,"output_fps":90,"canvas_bg":"#ff0000"})", "2500", 60},
        {R"({"output_fps":10})", "4000", 15},
        {nullptr, "4000", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        testing::TempDataDir dir;
        base::env::set_value("XDG_CONFIG_HOME", (dir.root() / "config").string());
        base::env::unset_value("MIRUN_BITRATE_KBPS");
        if (c.file) {
            std::filesystem::create_directories(dir.dir());
            ASSERT_TRUE(base::write_file_atomic(dir.dir() / "appearance.json", c.file));
        }
        base::log::Capture logs;
        auto shared = bring_up_state();
        // The build's camera library lies in the vcam folder beside the test program.
        EXPECT_TRUE(logs.contains("仮想カメラ COM 登録 registered=true"));
        EXPECT_EQ(base::env::value("MIRUN_BITRATE_KBPS"), c.bitrate);
        EXPECT_EQ(shared->output_fps.snapshot(), c.output_fps);
        for (const auto& name : base::live_thread_names()) EXPECT_EQ(name, "main");
    }
    base::env::unset_value("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace mirun::app
