/*
 * Runs the hardware texture publisher from spawn to recorded access units, with a made-up Spout
 * sender, a fake encoder backend and an in-memory device. The publishing thread is real, so the
 * tests change the shared state and then wait for a condition instead of stepping the loop. The
 * fixture replaces the process-wide ports before each test and puts them back only after the
 * threads have gone. Many checks match log text, so a reworded message in the publisher has to be
 * changed here too.
 */
#include <gtest/gtest.h>

#include "app/diag/anomaly.hpp"
#include "app/net/media/publish.hpp"
#include "app/net/media/publish_test_support.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/annexb.hpp"
#include "encode/codec/fake_hw_encoder.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

// A 128 x 128 BGRA sender: left half red, right half blue.
struct QuadSpout {
    PublishSource info{"Mirun Local", 128, 128, base::kFormatBgra, 7};
    // The name lookup captures this, so the object must outlive the ports; the fixture clears them
    // in TearDown. A lookup under another name finds nothing, which the publisher takes for a
    // vanished sender.
    SpoutPorts ports() {
        SpoutPorts p;
        p.read_sender_info = [this](const std::string& n) -> std::optional<PublishSource> {
            return n == info.name ? std::optional(info) : std::nullopt;
        };
        p.grab_to_staging = [](const PublishSource& s, std::vector<uint8_t>) -> std::expected<base::VideoFrame, std::string> {
            std::vector<uint8_t> px(size_t(s.width) * s.height * 4);
            for (uint32_t y = 0; y < s.height; ++y)
                for (uint32_t x = 0; x < s.width; ++x) {
                    uint8_t* p = &px[(size_t(y) * s.width + x) * 4];
                    const bool blue = x >= s.width / 2;
                    // Bytes are in B, G, R, A order. In a 128 wide frame column 63 is red
                    // (0,0,255,255) and column 64 is blue (255,0,0,255).
                    p[0] = blue ? 255 : 0, p[1] = 0, p[2] = blue ? 0 : 255, p[3] = 255;
                }
            return base::VideoFrame{std::move(px), s.width, s.height, s.format};
        };
        return p;
    }
};

class HwTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::env::set_value("MIRUN_HW_DEBUG", "0");
        base::env::set_value("MIRUN_ENCODER", "sw");  // the CPU path's own fallback would report too
        base::env::unset_value("MIRUN_INPROC_CODEC");
        hw_anomaly() = false;
        // Taken once the members are built, so threads they already run belong to the baseline
        // that TearDown waits to get back to.
        threads_at_start = testing::process_thread_count();
        set_spout_ports(spout.ports());
        auto ports = default_hw_texture_ports();
        // A fresh backend per encoder: an old encoder's release must not touch the new one's pool.
        ports.open_encoder = [this](std::shared_ptr<encode::hw::HwDevice> d, uint32_t sw, uint32_t sh, uint32_t w,
                                    uint32_t h, uint32_t fps, uint64_t bitrate)
            -> std::expected<encode::Encoder, encode::CodecError> {
            // Counts attempts, refused ones included; the tests rely on this to tell a failed
            // rebuild from one that was never tried.
            ++opens;
            if (fail_opens) return std::unexpected(encode::CodecError::Other("refused"));
            auto backend = std::make_shared<encode::hw::testing::FakeEncodeBackend>();
            return encode::detail::new_hw_texture(backend, std::move(d), sw, sh, w, h, fps, bitrate);
        };
        set_hw_texture_ports(ports);
    }
    void TearDown() override {
        // Ends the publishing thread, so it has to come before the waits. The ports are reset last
        // because their lambdas capture this fixture and the thread may call them until it is
        // gone.
        state->session.send_generation++;
        EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-hwtexture") == 0; }));
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() <= threads_at_start; }));
        set_hw_texture_ports(default_hw_texture_ports());
        set_spout_ports({});
    }
    // Publishes the 128x128 source at 64x64 and 30 fps, a scale of one half. It enters below the
    // platform device lookup, so no GPU is needed.
    void start(KeyframeReceiver kf, std::string adapter = "Test GPU") {
        spawn_publish_hw_texture_on({rt.io.get_executor(), sink.writer()}, state, spout.info, 64, 64, 30,
                                    std::move(kf), device, std::move(adapter));
    }
    // Decodes the whole recording from its start on every call, with a new decoder, because later
    // frames build on earlier ones. Empty while nothing has been decoded.
    std::optional<encode::DecodedFrame> last_frame() {
        auto dec = encode::Decoder::create(nullptr, true);
        std::optional<encode::DecodedFrame> last;
        for (auto& au : sink.snapshot())
            for (auto& f : dec->decode_sw(au.view())) last = std::move(f);
        return last;
    }
    // Returns B, G, R, A, so index 0 is blue and index 2 is red.
    static std::array<uint8_t, 4> px(const encode::DecodedFrame& f, uint32_t x, uint32_t y) {
        const auto* p = &f.data[(size_t(y) * f.width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    QuadSpout spout;
    std::shared_ptr<encode::hw::HwDevice> device = std::make_shared<encode::hw::MemoryVideoDevice>();
    // Atomic because the first open runs on the test's thread and the rebuilds on the publishing
    // thread.
    std::atomic<int> opens{0};
    std::atomic<bool> fail_opens{false};
    testing::RecordingSink sink;
    testing::NetRuntime rt;
    std::shared_ptr<SharedState> state = SharedState::create();
    size_t threads_at_start = 0;
};

TEST_F(HwTextureTest, EncodesTexturesRebuildsForPeersAndCropAndHonoursKeyframes) {
    base::log::Capture logs;
    state->session.encoder_bitrate_kbps = 8000;  // what start-up fixed for the run
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    start(std::move(kf_rx));
    ASSERT_TRUE(testing::wait_until([&] { return last_frame().has_value(); }));
    EXPECT_TRUE(logs.contains("HW テクスチャエンコーダ初期化成功"));
    EXPECT_TRUE(logs.contains("適応ビットレート/クロップ変更 → HW テクスチャエンコーダ再構築 peers=0"))
        << "the first tick rebuilds";
    EXPECT_TRUE(logs.contains("Step4: 最初の HW テクスチャエンコード完了（ゼロコピー） src=Mirun Local"));
    // One open at spawn and one for the rebuild on the first tick.
    EXPECT_EQ(opens.load(), 2);
    EXPECT_FALSE(hw_anomaly().load()) << "a working encoder is no anomaly";
    EXPECT_TRUE(state->session.source_crop_supported.load());
    EXPECT_TRUE(state->session.encode_status.lock()->starts_with("h264 64x64 8000kbps ")) << *state->session.encode_status.lock();
    auto f = *last_frame();
    EXPECT_EQ(f.width, 64u);
    // Columns 10 and 54 lie well away from the colour edge at 32, and the limit of 200 leaves room
    // for coding loss.
    EXPECT_GT(px(f, 10, 32)[2], 200) << "left half red";
    EXPECT_GT(px(f, 54, 32)[0], 200) << "right half blue";

    state->session.peer_count = 3;
    ASSERT_TRUE(testing::wait_until([&] { return logs.contains("HW テクスチャエンコーダ再構築 peers=3"); }));

    // The right half only: 64 x 128 of the source, scaled by the base 64/128.
    state->layout.compose_crop.lock()->crop = NormRect{0.5f, 0, 0.5f, 1};
    ASSERT_TRUE(testing::wait_until([&] { auto l = last_frame(); return l && l->width == 32 && l->height == 64; }));
    EXPECT_GT(px(*last_frame(), 16, 32)[0], 200);
    // The crop has half the area of the 64x64 base, so half the rate for three peers is expected,
    // but not less than 150000 bit/s.
    EXPECT_EQ(*state->session.encode_status.lock(), fmt::format("h264 32x64 {}kbps HW", std::max<uint64_t>(encode::adaptive_bitrate(8'000'000, 3) / 2, 150000) / 1000));

    // A keyframe request makes the next unit an IDR (the stream would not have one for seconds).
    std::this_thread::sleep_for(300ms);
    // Counted after the pause, so an IDR from the crop rebuild is not mistaken for the requested
    // one.
    const size_t before = sink.size();
    kf_tx.send(Unit{});
    // Looks at three units, not one, since units already on their way may arrive ahead of the
    // answer.
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= before + 3; }));
    auto units = sink.snapshot();
    bool idr = false;
    for (size_t i = before; i < before + 3; ++i) idr = idr || encode::contains_idr(units[i].view());
    EXPECT_TRUE(idr);
    EXPECT_FALSE(encode::has_alpha_pack_sei(units.back().view()));

    state->session.send_generation++;
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-hwtexture") == 0; }));
    EXPECT_TRUE(logs.contains("退室により HW テクスチャ送信ループ終了"));
}

TEST_F(HwTextureTest, FailedRebuildKeepsTheEncoderAndIsNotRetriedUntilSomethingChanges) {
    base::log::Capture logs;
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    start(std::move(kf_rx));
    // Waits for the first-tick rebuild, so that the refused open below is surely the third.
    ASSERT_TRUE(testing::wait_until([&] { return opens.load() == 2 && sink.size() >= 1; }));
    fail_opens = true;
    state->session.peer_count = 2;
    ASSERT_TRUE(testing::wait_until([&] { return logs.contains("HW エンコーダ再構築失敗（現行設定を維持）"); }));
    const size_t units = sink.size();
    // About 12 ticks at 30 fps, enough for a retry on every tick to show up in the count.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(opens.load(), 3) << "the same peer count is not tried again";
    EXPECT_GT(sink.size(), units) << "the old encoder goes on";
    fail_opens = false;
    state->session.peer_count = 0;  // back to what the running encoder was built for: still a new attempt
    ASSERT_TRUE(testing::wait_until([&] { return opens.load() == 4; }));
}

TEST_F(HwTextureTest, AlphaPublisherMarksIdrsOnlyAndNeverCrops) {
    // The spawner reads both publish flags once, so they must be set before start. Without
    // pack_requested the alpha loop would skip every tick and nothing would arrive.
    state->session.publish_packed = true;
    state->session.publish_composite = true;
    state->compose.pack_requested = true;
    // A crop the alpha loop has to ignore: the width checked below stays 64 instead of shrinking
    // to 32.
    state->layout.compose_crop.lock()->crop = NormRect{0, 0, 0.5f, 0.5f};
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    start(std::move(kf_rx));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 4; }));
    EXPECT_TRUE(state->session.encode_status.lock()->ends_with(" +alpha"));
    EXPECT_FALSE(state->session.source_crop_supported.load());
    // Equality checks both directions: an IDR must carry the marker, and any other unit must not.
    for (const auto& au : sink.snapshot())
        EXPECT_EQ(encode::has_alpha_pack_sei(au.view()), encode::contains_idr(au.view()));
    EXPECT_EQ(last_frame()->width, 64u) << "no crop";
    // Packing switched off in the room: nothing more is published until the restart.
    state->compose.pack_requested = false;
    // Gives units already under way time to reach the sink; after that the count must stand still.
    std::this_thread::sleep_for(200ms);
    const size_t n = sink.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.size(), n);
}

TEST_F(HwTextureTest, SetUpFailuresHandOverToTheCpuPublisher) {
    struct Case {
        const char* adapter;
        bool encoder_fails;
        const char* line;
        bool reported;
    };
    // The first two cases differ in the spelling of the adapter: "Intel" keeps a failed open out
    // of the reports, "intel" does not. The third shows that a failed bind is reported even on an
    // Intel adapter.
    const Case cases[] = {
        {"Intel(R) UHD Graphics", true, "Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック", false},
        {"intel uhd", true, "Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック", true},
        {"Intel(R) UHD Graphics", false, "SpoutD3d::new_with_device 失敗 → CPU パスへフォールバック", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        base::log::Capture logs;
        // The flag is process-wide, so the case before would otherwise leak into this one.
        hw_anomaly() = false;
        fail_opens = c.encoder_fails;
        auto ports = default_hw_texture_ports();
        ports.open_encoder = [this](auto d, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h, uint32_t fps, uint64_t b)
            -> std::expected<encode::Encoder, encode::CodecError> {
            if (fail_opens) return std::unexpected(encode::CodecError::Other("refused"));
            return encode::detail::new_hw_texture(std::make_shared<encode::hw::testing::FakeEncodeBackend>(), d, sw, sh,
                                                  w, h, fps, b);
        };
        // Refuses every bind, so the case whose encoder opens must fall back as well.
        ports.bind_reader = [](encode::hw::HwDevice&) -> std::expected<void, std::string> {
            return std::unexpected(std::string("no shared textures"));
        };
        set_hw_texture_ports(ports);
        auto [kf_tx, kf_rx] = base::make_channel<Unit>();
        start(std::move(kf_rx), c.adapter);
        // Needs no wait: set-up and its fallback run on the calling thread, so the line is there
        // when start returns.
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(hw_anomaly().load(), c.reported);
        EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-capture") == 1; }));
        EXPECT_EQ(base::live_thread_count("mirun-publish-hwtexture"), 0u);
        // The CPU publisher must be gone before the next case, which expects exactly one live
        // capture thread.
        state->session.send_generation++;
        EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-capture") == 0; }));
    }
}

}  // namespace
}  // namespace mirun::app::net
