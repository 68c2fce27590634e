/*
 * Pins down the generated pictures pixel by pixel and the flatten and tick arithmetic, then runs
 * whole publisher threads. A publisher's units go through the fixture's target into a recording
 * sink, and decode_all turns them back into BGRA pictures for the colour checks. A publisher ends
 * when send_generation is raised, when the last keyframe sender is dropped or when its Spout
 * source vanishes, and the tests wait for its named thread to go. Checks on thread activity poll,
 * because publishers run beside the test thread.
 */
#include "app/net/media/publish.hpp"

#include <gtest/gtest.h>

#include "app/net/media/publish_synthetic.hpp"
#include "app/net/media/publish_test_support.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

// Rows are taken as exactly w pixels wide with no padding, so the w passed must be the frame's own
// width. The four bytes come back in storage order: RGBA for generated frames, BGRA for decoded
// ones.
std::array<uint8_t, 4> px(const std::vector<uint8_t>& f, uint32_t w, uint32_t x, uint32_t y) {
    const auto* p = &f[(size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// The block is 90 pixels wide and high and its left edge moves with the frame number: at frame 550
// it covers columns 550 to 639, touching the right edge, and at 1100 it is back at column 0. The
// hue starts at red, is close to yellow at frame 43 and is red again at 255.
TEST(Patterns, ColourPattern) {
    auto f0 = synthetic_pattern_frame(0, 640, 360);
    EXPECT_EQ(px(f0, 640, 0, 0), (std::array<uint8_t, 4>{255, 255, 255, 255})) << "white block top-left";
    EXPECT_EQ(px(f0, 640, 89, 89), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(f0, 640, 90, 0), (std::array<uint8_t, 4>{255, 0, 0, 255})) << "red elsewhere";
    EXPECT_EQ(px(f0, 640, 0, 90), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(synthetic_pattern_frame(255, 640, 360), 640, 639, 359), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    auto yellow = px(synthetic_pattern_frame(43, 640, 360), 640, 639, 359);
    EXPECT_GE(yellow[0], 250);
    EXPECT_GE(yellow[1], 250);
    EXPECT_EQ(yellow[2], 0);
    EXPECT_EQ(px(synthetic_pattern_frame(550, 640, 360), 640, 550, 0)[2], 255) << "the block reaches the right edge";
    EXPECT_EQ(px(synthetic_pattern_frame(550, 640, 360), 640, 549, 0)[2], 0);
    EXPECT_EQ(px(synthetic_pattern_frame(1100, 640, 360), 640, 0, 0)[2], 255);
    // A 2x2 frame is smaller than the block, so drawing has to clip it; the buffer must still be 2
    // * 2 * 4 = 16 bytes.
    EXPECT_EQ(synthetic_pattern_frame(3, 2, 2).size(), 16u);
}

// Columns 319 and 320 sit on either side of the middle, so an edge that is off by one pixel fails
// here. Green 255 at column 260 can only come from the white block, since magenta has no green.
TEST(Patterns, AlphaPatternRightHalfIsGreen) {
    for (uint64_t i : {0u, 259u, 519u}) {
        auto f = synthetic_alpha_pattern_frame(i, 640, 360);
        for (uint32_t x : {320u, 500u, 639u})
            for (uint32_t y : {0u, 359u}) EXPECT_EQ(px(f, 640, x, y), (std::array<uint8_t, 4>{0, 255, 0, 255}));
        EXPECT_EQ(px(f, 640, 319, 359), (std::array<uint8_t, 4>{255, 0, 255, 255}));
    }
    EXPECT_EQ(px(synthetic_alpha_pattern_frame(260, 640, 360), 640, 260, 0)[1], 255) << "the block stays left";
}

TEST(PublishRules, FlattenOntoGreenAndTickLength) {
    // Each channel is scaled by alpha, and green also gains the uncovered rest. With alpha 128,
    // 200 becomes 200 * 128 / 255 = 100, green becomes 50 + 127 = 177 and 50 becomes 25. Alpha 255
    // leaves a pixel as it was.
    std::vector<uint8_t> p = {200, 100, 50, 0, 200, 100, 50, 128, 200, 100, 50, 255};
    flatten_onto_green(p);
    EXPECT_EQ(p, (std::vector<uint8_t>{0, 255, 0, 255, 100, 177, 25, 255, 200, 100, 50, 255}));
    // The same pixels behind and among opaque ones, where runs of opaque pixels are passed over.
    std::vector<uint8_t> run;
    // Nine opaque pixels take 36 bytes, hence the offset below. The odd count keeps the first
    // translucent pixel off an even pixel boundary.
    for (int k = 0; k < 9; ++k) run.insert(run.end(), {1, 2, 3, 255});
    run.insert(run.end(), {200, 100, 50, 0, 200, 100, 50, 128, 200, 100, 50, 255, 1, 2, 3, 255, 9, 9, 9, 0});
    flatten_onto_green(run);
    EXPECT_EQ(std::vector<uint8_t>(run.begin() + 36, run.end()),
              (std::vector<uint8_t>{0, 255, 0, 255, 100, 177, 25, 255, 200, 100, 50, 255, 1, 2, 3, 255, 0, 255, 0, 255}));
    EXPECT_EQ(run[0], 1);
    // The lower of the two rates sets the tick, truncated to whole nanoseconds: 60 and 30 give 1e9
    // / 30 = 33333333. A rate of zero gives one tick a second instead of a division by zero.
    EXPECT_EQ(tick_length(0, 30), 1s);
    EXPECT_EQ(tick_length(60, 30), std::chrono::nanoseconds(33'333'333));
    EXPECT_EQ(tick_length(15, 30), std::chrono::nanoseconds(66'666'666));
}

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::env::set_value("MIRUN_ENCODER", "sw");
        base::env::set_value("MIRUN_HW_DEBUG", "0");
        base::env::unset_value("MIRUN_INPROC_CODEC");
        // Taken after the members are built, so the count already includes the network thread of
        // rt.
        threads_at_start = testing::process_thread_count();
    }
    void TearDown() override {
        // Stops a publisher the test left running. The wait below then requires the thread count
        // to fall back to its starting value, so nothing runs on into the next test.
        state->session.send_generation++;
        set_spout_ports({});
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() <= threads_at_start; }));
    }
    SendTarget target() { return {rt.io.get_executor(), sink.writer()}; }
    // Decodes from the first recorded unit with a fresh decoder, because later units build on the
    // keyframe at the start.
    std::vector<base::VideoFrame> decode_all() {
        auto dec = encode::Decoder::create(nullptr, true);
        std::vector<base::VideoFrame> out;
        for (auto& au : sink.snapshot())
            for (auto& f : dec->decode_sw(au.view())) out.push_back({std::move(f.data), f.width, f.height});
        return out;
    }

    // Declared before rt so that it is destroyed after it: the network thread, which may still be
    // delivering into the sink, is joined first.
    testing::RecordingSink sink;
    testing::NetRuntime rt;
    std::shared_ptr<SharedState> state = SharedState::create();
    size_t threads_at_start = 0;
};

TEST_F(PublisherTest, ColourPatternThroughEncodeAndDecodeAtTheCappedRate) {
    state->layout.host_fps_cap = 15;
    // kf_tx has to stay in scope while the publisher is wanted, since dropping it closes the
    // channel and ends the thread.
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    spawn_publish_synthetic(target(), state, 640, 360, 30, std::move(kf_rx));
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-synthetic") == 1; }));
    std::this_thread::sleep_for(2s);
    const size_t n = sink.size();
    // 15 a second for 2 s; generous bounds for a loaded machine.
    EXPECT_GE(n, 10u);
    // Without the cap, the requested 30 fps would give about 60 units in two seconds, so this
    // bound shows that 15 was applied.
    EXPECT_LE(n, 34u);
    auto frames = decode_all();
    ASSERT_FALSE(frames.empty());
    const auto& f = frames[0];
    ASSERT_EQ(f.width, 640u);
    // Column 400, row 300 lies clear of the block in the first frame, and (20, 20) lies inside it.
    // The wide margins allow for lossy coding and colour conversion.
    auto red = px(f.data, 640, 400, 300);  // BGRA
    EXPECT_LT(red[0], 40);
    EXPECT_LT(red[1], 40);
    EXPECT_GT(red[2], 215);
    auto white = px(f.data, 640, 20, 20);
    EXPECT_GT(white[0], 215);
    EXPECT_GT(white[1], 215);
    state->session.send_generation++;
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-synthetic") == 0; }));
}

TEST_F(PublisherTest, AlphaPatternArrivesGreenOnTheRight) {
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    spawn_publish_synthetic_alpha(target(), state, 640, 360, 30, std::move(kf_rx));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 2; }));
    auto frames = decode_all();
    ASSERT_FALSE(frames.empty());
    // Column 500 is in the transparent half, so green here shows that flattening took place before
    // encoding.
    auto green = px(frames[0].data, 640, 500, 200);
    EXPECT_LT(green[0], 30);
    EXPECT_GT(green[1], 225);
    EXPECT_LT(green[2], 30);
}

TEST_F(PublisherTest, ClosedKeyframeSenderEndsPublisherEncoderAndForwarder) {
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    spawn_publish_synthetic(target(), state, 160, 90, 30, std::move(kf_rx));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 1; }));
    // Replaces the only sender with an empty one, which closes the channel. send_generation is
    // left alone, so the closed channel by itself must end the thread.
    kf_tx = {};
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-synthetic") == 0; }));
    // The encoder and forwarder threads are not looked up by name; the total count covers them.
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() <= threads_at_start; }));
}

struct FakeSpout;

// A publisher has to take its generation when it is spawned. If the thread read the value only
// once it ran, it would pick up the raised number and never see a change.
TEST_F(PublisherTest, RestartRightAfterTheStartStillEndsThePublisher) {
    for (const char* name : {"mirun-publish-synthetic", "mirun-publish-synthetic-alpha"}) {
        SCOPED_TRACE(name);
        auto [kf_tx, kf_rx] = base::make_channel<Unit>();
        // Compared as std::string, because == on two char pointers would compare addresses.
        if (name == std::string("mirun-publish-synthetic")) spawn_publish_synthetic(target(), state, 160, 90, 30, std::move(kf_rx));
        else spawn_publish_synthetic_alpha(target(), state, 160, 90, 30, std::move(kf_rx));
        state->session.send_generation++;  // before the thread has had a chance to run
        EXPECT_TRUE(testing::wait_until([&] { return base::live_thread_count(name) == 0; }));
    }
}

// Stands in for a Spout sender. The mutex guards info and present, which the test changes while
// the publisher thread reads them through the ports.
struct FakeSpout {
    std::mutex mutex;
    PublishSource info{"Avatar", 64, 32, base::kFormatRgba, 0};
    bool present = true;
    std::atomic<int> grabs{0};
    SpoutPorts ports() {
        SpoutPorts p;
        p.read_sender_info = [this](const std::string& n) -> std::optional<PublishSource> {
            std::lock_guard l(mutex);
            if (!present || n != info.name) return std::nullopt;
            return info;
        };
        // Every byte is zero, so alpha is 0 and flattening gives pure green. The frame takes its
        // size from the source passed in.
        p.grab_to_staging = [this](const PublishSource& s, std::vector<uint8_t>) -> std::expected<base::VideoFrame, std::string> {
            ++grabs;
            // Half transparent: the publisher must flatten it onto green.
            return base::VideoFrame{std::vector<uint8_t>(size_t(s.width) * s.height * 4, 0), s.width, s.height, s.format};
        };
        return p;
    }
};

TEST_F(PublisherTest, CaptureSkipsResizedFramesAndEndsWhenTheSenderGoes) {
    base::log::Capture logs;
    FakeSpout spout;
    set_spout_ports(spout.ports());
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    spawn_publish_capture(target(), state, spout.info, 64, 32, 30, std::move(kf_rx));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 1; }));
    auto frames = decode_all();
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(px(frames[0].data, 64, 10, 10)[1], 225) << "transparent became green";
    {
        std::lock_guard l(spout.mutex);
        spout.info.width = 128;
    }
    // Waiting for a second message shows that the loop carried on after the first mismatched
    // frame.
    ASSERT_TRUE(testing::wait_until([&] { return logs.count("送信元のサイズ変更は dev 送信では未追従") >= 2; }));
    EXPECT_EQ(base::live_thread_count("mirun-publish-capture"), 1u) << "a resized sender only skips frames";
    {
        std::lock_guard l(spout.mutex);
        spout.present = false;
    }
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-capture") == 0; }));
    EXPECT_TRUE(logs.contains("送信元 Spout 消滅 → 送信ループ終了"));
}

TEST_F(PublisherTest, HardwareTextureFallsBackToTheCpuPath) {
    base::log::Capture logs;
    FakeSpout spout;
    set_spout_ports(spout.ports());
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    spawn_publish_hw_texture(target(), state, spout.info, 64, 32, 30, std::move(kf_rx), nullptr);
    // Checked without polling, so the fallback has to be decided on the calling thread before the
    // spawn returns. The publisher then runs under the capture thread's name.
    EXPECT_TRUE(logs.contains("Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック"));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 1; }));
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-capture") == 1; }));
}

}  // namespace
}  // namespace mirun::app::net
