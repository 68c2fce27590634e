/*
 * Exercises the backend from camera_backend() through its environment switches: one test opens the
 * picture camera, the other feeds frames to a cut-out worker started with its model broken.
 */
#include "app/sources/camera_module.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/env_test_support.hpp"

namespace mirun::app::sources {
namespace {

TEST(CameraModule, TheFakeCameraDeliversItsPictureOpaqueAndPaced) {
    base::env::set_value("MIRUN_FAKE_CAMERA", MIRUN_CAMCUT_PHOTO);
    auto backend = camera_backend();
    auto cam = backend.open(0, true);
    ASSERT_TRUE(cam) << cam.error();
    auto f = (*cam)->take_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 256u);
    EXPECT_EQ(f->data[3], 255);
    EXPECT_FALSE((*cam)->take_frame());  // within 33 ms of the last copy

    base::env::set_value("MIRUN_FAKE_CAMERA", "/nonexistent/fake.png");
    // The same backend object is asked again, so this also shows that open reads the variable on
    // each call and not once when the backend is built.
    auto missing = backend.open(0, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "/nonexistent/fake.png: No such file or directory");
    base::env::unset_value("MIRUN_FAKE_CAMERA");
}

TEST(CameraModule, ABrokenModelSwitchFailsTheCutoutAndPassesFramesThrough) {
    base::env::set_value("MIRUN_CAMCUT_BREAK", "1");
    auto worker = camera_backend().spawn_cutout();
    base::env::unset_value("MIRUN_CAMCUT_BREAK");
    ASSERT_TRUE(worker);
    base::VideoFrame f;
    f.width = f.height = 4;
    // 4 x 4 pixels at 4 bytes each make the 64 bytes.
    f.data.assign(64, 200);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The failure arrives asynchronously, so the loop keeps exchanging pictures until error() is
    // set or 30 seconds pass.
    while (!(*worker)->error() && std::chrono::steady_clock::now() < until) {
        auto r = (*worker)->exchange(f);
        if (r) {
            EXPECT_FALSE(r->alpha_applied);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE((*worker)->error());
    EXPECT_EQ((*worker)->error()->rfind("model: ", 0), 0u);
    auto r = (*worker)->exchange(f);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->alpha_applied);
}

}  // namespace
}  // namespace mirun::app::sources
