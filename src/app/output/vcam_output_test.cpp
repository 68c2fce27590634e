#include "app/output/vcam_output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "platform/system/opener.hpp"
#include "platform/vcam/vcam_stub_client.hpp"

namespace mirun::app {
namespace {

using platform::vcam::VcamStub;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms))
        if (done()) return true;
    return done();
}

class Vcam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stub.loaded());
        state = SharedState::create();
        out.make_camera = VcamStub::open;
        canvas.resize(size_t{out.width} * out.height * 4);
        for (size_t i = 0; i < canvas.size(); ++i) canvas[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        platform::system::set_opener([this](const std::string& p) -> std::expected<void, std::string> {
            opened.push_back(p);
            return {};
        });
    }
    void TearDown() override { platform::system::set_opener({}); }

    VcamStub stub;
    std::shared_ptr<SharedState> state;
    VcamOutput out;
    std::vector<uint8_t> canvas;
    std::vector<std::filesystem::path> opened;
    base::log::Capture logs;
};

TEST_F(Vcam, OnSendsTheCanvasAsBgrInTheSameTickAndOffReleasesTheCamera) {
    run_vcam_output(*state, out, 30, nullptr, canvas, 1);
    EXPECT_FALSE(out.running());  // the flag is off
    state->compose.vcam = true;
    run_vcam_output(*state, out, 30, nullptr, canvas, 2);
    EXPECT_TRUE(logs.contains("仮想カメラ出力 開始 (1280x720) 30fps"));
    EXPECT_FALSE(logs.contains("出力FPS 変更"));
    ASSERT_TRUE(eventually([&] { return stub.stats().frames == 1; }));
    auto bgr = stub.last_frame();
    ASSERT_EQ(bgr.size(), size_t{1280} * 720 * 3);
    EXPECT_TRUE(platform::vcam::same_as_bgr(canvas, bgr));

    state->compose.vcam = false;
    run_vcam_output(*state, out, 30, nullptr, canvas, 3);
    EXPECT_TRUE(logs.contains("仮想カメラ出力 停止"));
    EXPECT_FALSE(out.running());
    EXPECT_EQ(stub.stats().live, 0);
    EXPECT_EQ(stub.stats().deleted, 1);
}

TEST_F(Vcam, RateChangeRecreatesTheCameraOnlyAfterTheOldOneIsReleased) {
    state->compose.vcam = true;
    run_vcam_output(*state, out, 30, nullptr, canvas, 1);
    // The stub, like a real camera, refuses a second camera while the first still exists, and
    // takes its time to release one.
    run_vcam_output(*state, out, 60, nullptr, canvas, 2);
    EXPECT_TRUE(logs.contains("出力FPS 変更 30 → 60: 仮想カメラを作り直す"));
    EXPECT_TRUE(logs.contains("仮想カメラ出力 開始 (1280x720) 60fps"));
    auto s = stub.stats();
    EXPECT_EQ(s.refused, 0);
    EXPECT_EQ(s.created, 2);
    EXPECT_EQ(s.last_fps, 60.0f);
    EXPECT_EQ(out.last_fps, 60u);
    EXPECT_TRUE(state->compose.vcam.load());
    EXPECT_TRUE(opened.empty());

    // With the flag off a rate change only stops the camera; later changes do nothing.
    state->compose.vcam = false;
    run_vcam_output(*state, out, 30, nullptr, canvas, 3);
    run_vcam_output(*state, out, 45, nullptr, canvas, 4);
    EXPECT_FALSE(out.running());
    EXPECT_EQ(stub.stats().created, 2);
    EXPECT_EQ(out.last_fps, 60u);
}

TEST_F(Vcam, SlowCameraDropsFramesAndNeverHoldsTheTick) {
    stub.set_delay_ms(50);
    // Small frames, so the time measured is the waiting, not the copying.
    out.width = out.height = 64;
    canvas.resize(64 * 64 * 4);
    state->compose.vcam = true;
    auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 1; n <= 20; ++n) run_vcam_output(*state, out, 30, nullptr, canvas, n);
    auto offered = std::chrono::steady_clock::now() - start;
    // Twenty sends would take a second; offering them must not wait for any (a generous bound).
    EXPECT_LT(offered, 500ms);
    out.stop();
    // One send per 50 ms while offering, plus the one in progress and the one queued.
    const auto most = static_cast<uint64_t>(offered / 50ms) + 2;
    EXPECT_LE(stub.stats().frames, std::min<uint64_t>(most, 19));
    EXPECT_GE(stub.stats().frames, 1u);
}

// Without a v4l2loopback device the user is told that one is missing and how to make it, not
// about a Windows installer; no folder is opened and nothing is retried.
TEST_F(Vcam, ASendingThreadThatCannotStartSwitchesTheCameraOffAndTheTicksGoOn) {
    out.start_thread = [](std::string, std::function<void()>) -> std::expected<base::Thread, std::string> {
        return std::unexpected("Resource temporarily unavailable");
    };
    state->compose.vcam = true;
    EXPECT_NO_THROW(run_vcam_output(*state, out, 30, nullptr, canvas, 1));
    EXPECT_FALSE(out.running());
    EXPECT_FALSE(state->compose.vcam.load());
    EXPECT_EQ(state->toast.snapshot(), std::optional<std::string>(kVcamThreadToast));
    EXPECT_TRUE(logs.contains("spawn vcam-send thread 失敗: Resource temporarily unavailable"));
    EXPECT_TRUE(eventually([&] { return stub.stats().live == 0; })) << "the camera made for it is released";

    out.start_thread = nullptr;
    state->compose.vcam = true;
    run_vcam_output(*state, out, 30, nullptr, canvas, 2);
    EXPECT_TRUE(out.running()) << "switched on again, it starts";
}

TEST_F(Vcam, CameraThatCannotStartSaysWhatThisMachineLacksAndClearsTheFlag) {
    out.make_camera = nullptr;  // the program's own camera library
    out.width = 1366;
    out.height = 768;
    state->compose.vcam = true;
    run_vcam_output(*state, out, 30, nullptr, canvas, 1);
    EXPECT_TRUE(logs.contains("仮想カメラ初期化失敗: vcam サイズは 4 の倍数必須: 1366x768"));
    EXPECT_EQ(state->toast.snapshot(), std::optional<std::string>(platform::vcam::setup_advice()));
    EXPECT_FALSE(state->compose.vcam.load());
    EXPECT_TRUE(opened.empty());
    for (uint64_t n = 2; n < 5; ++n) run_vcam_output(*state, out, 30, nullptr, canvas, n);
    EXPECT_EQ(logs.count("仮想カメラ初期化失敗"), 1u);

    // A good size with the real library on a machine without a loopback device.
    if (platform::vcam::setup_advice() != platform::vcam::setup_advice("/nonexistent")) GTEST_SKIP() << "a loopback device";
    out.width = 1280;
    out.height = 720;
    state->toast.lock()->reset();
    state->compose.vcam = true;
    run_vcam_output(*state, out, 30, nullptr, canvas, 6);
    EXPECT_TRUE(logs.contains("仮想カメラ初期化失敗: scCreateCamera 失敗（v4l2loopback デバイスが無い or 別インスタンス起動中?）"));
    const auto toast = state->toast.snapshot().value_or("");
    EXPECT_TRUE(toast.starts_with("仮想カメラを開始できません。この PC には仮想カメラ用の v4l2loopback デバイスがありません。"))
        << toast;
    EXPECT_NE(toast.find("sudo apt install v4l2loopback-dkms"), std::string::npos) << toast;
    EXPECT_NE(toast.find("sudo modprobe v4l2loopback"), std::string::npos) << toast;
    for (const char* windows_only : {"install-vcam.bat", "管理者として実行", "regsvr32", "HKLM"}) {
        EXPECT_EQ(toast.find(windows_only), std::string::npos) << windows_only;
        EXPECT_FALSE(logs.contains(windows_only)) << windows_only;
    }
    EXPECT_FALSE(state->compose.vcam.load());
    EXPECT_TRUE(opened.empty());
}

TEST(VcamHealth, OneLineEvery300FramesWhileTheSwitchIsSet) {
    std::vector<uint8_t> px = {10, 20, 30, 255, 20, 40, 60, 255};
    struct Case {
        const char* value;  // nullptr: unset
        uint64_t frames;
        bool logged;
    } cases[] = {{nullptr, 300, false}, {"0", 300, true}, {"", 600, true}, {"1", 301, false}};
    for (const auto& c : cases) {
        if (c.value) base::env::set_value("MIRUN_VCAM_DEBUG", c.value);
        else base::env::unset_value("MIRUN_VCAM_DEBUG");
        base::log::Capture logs;
        log_vcam_health(c.frames, px);
        EXPECT_EQ(logs.contains(fmt::format("vcam health avg=[45, 30, 15] frames={}", c.frames)), c.logged)
            << (c.value ? c.value : "unset") << " " << c.frames;
    }
    base::env::unset_value("MIRUN_VCAM_DEBUG");
}

// A loopback device reaches an OBS of any user, the superuser's too: the only notice of the camera
// here is its own advice when it cannot be made, and no folder is opened.
TEST_F(Vcam, ASuperuserObsGetsNoNoticeOfAnotherPlatform) {
    const auto obs_as = [](const char* uid) {
        platform::system::FixtureSystem sys;
        sys.files["/proc/4242/stat"] = "4242 (obs) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0";
        sys.files["/proc/4242/status"] = fmt::format("Name:\tobs\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid);
        return sys;
    };
    for (const char* uid : {"1000", "0"}) check_vcam_elevation(*state, obs_as(uid));
    check_vcam_elevation(*state, platform::system::FixtureSystem{});
    EXPECT_FALSE(state->toast.snapshot().has_value());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(logs.contains("仮想カメラ: OBS pid=4242 管理者"));
}

}  // namespace
}  // namespace mirun::app
