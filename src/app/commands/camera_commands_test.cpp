#include <gtest/gtest.h>

#include "app/commands/command_table_test_fixture.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::commands {
namespace {

class CameraCommands : public CommandTableTest {
protected:
    void TearDown() override {
        base::env::unset_value("MIRUN_FAKE_CAMERA");
        base::env::unset_value("MIRUN_CAMERA_CUTOUT");
    }
};

TEST_F(CameraCommands, TheFakeCameraIsTheOnlyOneListed) {
    base::env::set_value("MIRUN_FAKE_CAMERA", "/tmp/whatever.png");
    EXPECT_EQ(invoke("list_capture_cameras").text, R"(["0: Fake Camera"])");
    base::env::set_value("MIRUN_FAKE_CAMERA", "");
    auto r = invoke("list_capture_cameras");  // the machine's own V4L2 devices, often none
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text.find("Fake Camera"), std::string::npos);
}

TEST_F(CameraCommands, CutoutSwitchFollowsTheFeatureFlagAndClearsTheFailure) {
    struct Case {
        const char* flag;
        bool on, want;
    } cases[] = {{nullptr, true, true}, {"0", true, false}, {"00", true, true}, {"off", true, true}, {nullptr, false, false}};
    for (auto c : cases) {
        if (c.flag)
            base::env::set_value("MIRUN_CAMERA_CUTOUT", c.flag);
        else
            base::env::unset_value("MIRUN_CAMERA_CUTOUT");
        app_.shared->camera_cutout_failed.store(true);
        EXPECT_EQ(invoke("set_camera_cutout", c.on ? R"({"on":true})" : R"({"on":false})").text, "null");
        EXPECT_EQ(app_.shared->camera_cutout.load(), c.want) << (c.flag ? c.flag : "unset");
        EXPECT_FALSE(app_.shared->camera_cutout_failed.load());
    }
}

}  // namespace
}  // namespace mirun::app::commands
