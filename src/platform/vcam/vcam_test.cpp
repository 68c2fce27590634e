/*
 * Opens VirtualCamera on the recording camera library and checks what reached it, then checks the
 * search order of find_softcam in a temporary directory tree. Where a test opens stub cameras, it
 * builds a Stub first: that resets the record and keeps the library loaded, so the counters can
 * still be read after a camera has closed. The camera loads the same path on its own, and both
 * sides share one record. Several error texts are compared in full, so a reworded message fails
 * here.
 */
#include "platform/vcam/vcam.hpp"
#include "platform/vcam/vcam_stub_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace mirun::platform::vcam {
namespace {

using Stub = VcamStub;
const auto stub_path = vcam_stub_path;

// 1366 is 4 x 341 + 2 and 722 is 4 x 180 + 2, so each bad case breaks one dimension only. Zero
// divides by four without remainder, so it needs a check of its own.
TEST(VirtualCamera, SizesMustBeNonZeroMultiplesOfFour) {
    struct Case {
        uint32_t w, h;
        bool ok;
    } cases[] = {{1920, 1080, true}, {1280, 720, true}, {1366, 768, false}, {1280, 722, false}, {0, 720, false}};
    Stub stub;
    ASSERT_TRUE(stub.loaded());
    for (auto c : cases) {
        auto cam = VirtualCamera::open(stub_path(), c.w, c.h, 30.0f);
        EXPECT_EQ(cam.has_value(), c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_EQ(cam.error(), fmt::format("vcam サイズは 4 の倍数必須: {}x{}", c.w, c.h));
        }
    }
}

TEST(VirtualCamera, ConvertsBothChannelOrdersToBgrAndRefusesShortFrames) {
    Stub stub;
    ASSERT_TRUE(stub.loaded());
    {
        auto cam = VirtualCamera::open(stub_path(), 4, 4, 60.0f);
        ASSERT_TRUE(cam.has_value()) << cam.error();
        EXPECT_EQ(stub.stats().last_fps, 60.0f);
        std::vector<uint8_t> px(4 * 4 * 4, 0);
        // Only the first pixel is set. Read as RGBA it is R 10, G 20, B 30, so B, G, R order gives
        // 30, 20, 10; read as BGRA (second argument true) the bytes keep their order.
        px[0] = 10, px[1] = 20, px[2] = 30, px[3] = 255;
        ASSERT_TRUE(cam->send(px, false));
        auto rgba = stub.last_frame();
        ASSERT_EQ(rgba.size(), 4u * 4 * 3);
        EXPECT_EQ((std::vector<uint8_t>{rgba[0], rgba[1], rgba[2]}), (std::vector<uint8_t>{30, 20, 10}));
        ASSERT_TRUE(cam->send(px, true));
        auto bgra = stub.last_frame();
        EXPECT_EQ((std::vector<uint8_t>{bgra[0], bgra[1], bgra[2]}), (std::vector<uint8_t>{10, 20, 30}));

        // One byte short of 4 x 4 x 4 = 64. The frame count stays at 2, which shows that the
        // refused picture never reached the library.
        px.pop_back();
        auto shorter = cam->send(px, true);
        ASSERT_FALSE(shorter);
        EXPECT_EQ(shorter.error(), "vcam size mismatch 63 != 64");
        EXPECT_EQ(stub.stats().frames, 2u);
    }
    // The inner scope has closed the camera by now, so its deletion must show in the record.
    auto s = stub.stats();
    EXPECT_EQ(s.deleted, 1);
    EXPECT_EQ(s.live, 0);
}

TEST(VirtualCamera, SecondCameraWhileOneLivesIsRefusedWithTheCreationText) {
    Stub stub;
    ASSERT_TRUE(stub.loaded());
    auto first = VirtualCamera::open(stub_path(), 8, 8, 30.0f);
    ASSERT_TRUE(first.has_value());
    auto second = VirtualCamera::open(stub_path(), 8, 8, 30.0f);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "scCreateCamera 失敗（v4l2loopback デバイスが無い or 別インスタンス起動中?）");
}

TEST(VirtualCamera, LibrariesThatCannotServeAreNamedInTheError) {
    auto missing = VirtualCamera::open("/nonexistent/softcam.so", 8, 8, 30.0f);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("softcam.dll load: ")) << missing.error();
    // A loadable library without the camera's entry points.
    auto libc = VirtualCamera::open("libm.so.6", 8, 8, 30.0f);
    ASSERT_FALSE(libc);
    EXPECT_TRUE(libc.error().starts_with("scCreateCamera: ")) << libc.error();
}

TEST(FindSoftcam, BesideTheExecutableWinsOverTheVcamFolder) {
    // The process id keeps test runs in parallel from sharing a tree; a leftover of the same name
    // is removed before use.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("mirun-vcam-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "a/b/bin/vcam");
    std::filesystem::create_directories(dir / "vendor/softcam");
    auto bin = dir / "a/b/bin";
    EXPECT_FALSE(find_softcam(bin));
    auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
    // Files are added from the weakest place to the strongest, so each step shows the new one
    // winning over those already there.
    touch(dir / "vendor/softcam" / kLibraryFile);
    EXPECT_EQ(find_softcam(bin), bin / "../../../vendor/softcam" / kLibraryFile);
    touch(bin / "vcam" / kLibraryFile);
    EXPECT_EQ(find_softcam(bin), bin / "vcam" / kLibraryFile);
    touch(bin / kLibraryFile);
    EXPECT_EQ(find_softcam(bin), bin / kLibraryFile);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirun::platform::vcam
