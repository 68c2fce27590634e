/*
 * Checks the camera list and the cut-out switch through the command table, with environment
 * variables and a replaceable camera backend in place of real devices. The list is answered later
 * from another thread, so tests hold its future and can run other commands meanwhile. The flags
 * and the backend outlive a single test, which is why the fixture resets them after each one.
 */
#include <gtest/gtest.h>

#include "app/commands/command_table_test_fixture.hpp"
#include "app/sources/camera_source.hpp"
#include "base/env_test_support.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace mirun::app::commands {
namespace {

class CameraCommands : public CommandTableTest {
protected:
    void TearDown() override {
        base::env::unset_value("MIRUN_FAKE_CAMERA");
        base::env::unset_value("MIRUN_CAMERA_CUTOUT");
        sources::set_camera_backend({});
    }
    // Calls a command that may answer later and hands back the future of its answer.
    std::future<platform::shell::CommandReply> invoke_later(std::string_view name) {
        auto promise = std::make_shared<std::promise<platform::shell::CommandReply>>();
        auto answer = promise->get_future();
        invoke_handler(app_, command_table(), name, "{}", [promise](auto r) { promise->set_value(std::move(r)); });
        return answer;
    }
};

TEST_F(CameraCommands, TheFakeCameraIsTheOnlyOneListed) {
    base::env::set_value("MIRUN_FAKE_CAMERA", "/tmp/whatever.png");
    EXPECT_EQ(invoke("list_capture_cameras").text, R"(["0: Fake Camera"])");
    // An empty value counts as no fake camera, so the request goes on to the backend.
    base::env::set_value("MIRUN_FAKE_CAMERA", "");
    auto r = invoke_later("list_capture_cameras").get();  // no camera backend: an empty list
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "[]");
}

TEST_F(CameraCommands, ADeviceStuckInItsProbeHoldsNoOtherCommandUp) {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    sources::CameraBackend stuck;
    // Blocks like a device that never answers its probe. It uses this test's locals by reference,
    // so the test has to release it and collect the list before returning.
    stuck.list = [&]() -> std::expected<std::vector<std::string>, std::string> {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return go; });
        return std::vector<std::string>{"0: Desk Cam", "1: Camera 1"};
    };
    sources::set_camera_backend(stuck);
    auto list = invoke_later("list_capture_cameras");
    // The command thread is free: other commands answer while the probe hangs.
    EXPECT_EQ(invoke("set_camera_cutout", R"({"on":false})").text, "null");
    EXPECT_TRUE(invoke("get_app_version").ok);
    // Still pending after the other commands have answered, which shows that they did not wait for
    // the probe.
    EXPECT_EQ(list.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        // The flag is set under the mutex that the probe's wait uses, so the wake-up cannot be
        // lost. This has to happen within the 5 s list timeout, or the reply would be an empty
        // list.
        std::lock_guard l(mu);
        go = true;
        cv.notify_all();
    }
    ASSERT_EQ(list.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = list.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, R"(["0: Desk Cam","1: Camera 1"])");
}

TEST_F(CameraCommands, CutoutSwitchFollowsTheFeatureFlagAndClearsTheFailure) {
    // Only the exact flag "0" overrides the switch: with it, on=true is stored as false, while
    // "00" and even "off" leave the feature available.
    struct Case {
        const char* flag;
        bool on, want;
    } cases[] = {{nullptr, true, true}, {"0", true, false}, {"00", true, true}, {"off", true, true}, {nullptr, false, false}};
    for (auto c : cases) {
        if (c.flag)
            base::env::set_value("MIRUN_CAMERA_CUTOUT", c.flag);
        else
            base::env::unset_value("MIRUN_CAMERA_CUTOUT");
        // Set again for each row, so that every call has a failure to clear, including the one
        // that switches the cut-out off.
        app_.shared->capture.camera_cutout_failed.store(true);
        EXPECT_EQ(invoke("set_camera_cutout", c.on ? R"({"on":true})" : R"({"on":false})").text, "null");
        EXPECT_EQ(app_.shared->capture.camera_cutout.load(), c.want) << (c.flag ? c.flag : "unset");
        EXPECT_FALSE(app_.shared->capture.camera_cutout_failed.load());
    }
}

}  // namespace
}  // namespace mirun::app::commands
