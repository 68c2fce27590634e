#include "app/net/media/receive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/net/media/encode.hpp"
#include "app/net/media/publish_synthetic.hpp"
#include "app/net/media/publish_test_support.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

AuBytes bytes_of(const encode::AccessUnit& au) { return std::make_shared<const std::vector<uint8_t>>(au.bytes()); }

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::env::set_value("MIRUN_GPU", "0");
        base::env::unset_value("MIRUN_INPROC_CODEC");
        base::env::unset_value("MIRUN_RECV_KEYFRAME_REQUEST");
        threads_at_start = testing::process_thread_count();
        auto [atx, arx] = base::make_channel<ReceivedAccessUnit>();
        auto [ltx, lrx] = base::make_channel<std::string>();
        auto [ktx, krx] = base::make_channel<std::string>();
        au_tx = std::move(atx);
        left_tx = std::move(ltx);
        keyframes = std::move(krx);
        boost::asio::co_spawn(rt.io, receive_task(state, std::move(arx), std::move(lrx), std::move(ktx)),
                              boost::asio::detached);
    }
    void TearDown() override {
        au_tx = {};
        left_tx = {};
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() <= threads_at_start; }));
    }
    void send(const std::string& peer, const encode::AccessUnit& au) { au_tx.send({peer, bytes_of(au)}); }
    std::optional<base::VideoFrame> frame_of(const std::string& layer) {
        auto m = state->compose.layer_frames.lock();
        auto it = m->find(layer);
        return it == m->end() ? std::nullopt : std::optional(it->second);
    }
    bool has_layer(const std::string& name) {
        auto l = state->layers.lock();
        return std::any_of(l->begin(), l->end(), [&](auto& x) { return x.name == name; });
    }
    size_t drain_keyframes() {
        size_t n = 0;
        while (keyframes.try_recv()) ++n;
        return n;
    }

    std::shared_ptr<SharedState> state = SharedState::create();
    testing::NetRuntime rt;
    base::Channel<ReceivedAccessUnit>::Sender au_tx;
    base::Channel<std::string>::Sender left_tx;
    base::Channel<std::string>::Receiver keyframes;
    size_t threads_at_start = 0;
};

TEST_F(ReceiveTest, WaitsForAKeyframeThenMakesTheLayerAndDecodes) {
    auto stream = testing::encode_solid(320, 180, 40, 0, 0, 255);
    ASSERT_GE(stream.size(), 40u);
    for (int i = 1; i < 6; ++i) send("abc", stream[i]);
    ASSERT_TRUE(testing::wait_until([&] { return keyframes.pending() > 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(drain_keyframes(), 1u) << "at most one request a second";
    EXPECT_FALSE(has_layer("peer:abc"));
    for (auto& au : stream) send("abc", au);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:abc").has_value(); }));
    auto f = *frame_of("peer:abc");
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 180u);
    EXPECT_EQ(f.format, base::kFormatBgra);
    EXPECT_GT(f.data[0], 200) << "blue in BGRA";
    EXPECT_LT(f.data[2], 60);
    auto layers = state->layers.snapshot();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].rect.x, 0.15f);
    EXPECT_EQ(layers[0].rect.w, 0.5f);
    EXPECT_TRUE(layers[0].chroma && layers[0].chroma_auto);
    EXPECT_EQ(layers[0].kind, LayerKind::peer);
}

TEST_F(ReceiveTest, NewSizeReplacesThePipelineAndKeepsTheLayer) {
    base::log::Capture logs;
    for (auto& au : testing::encode_solid(320, 180, 3, 200, 0, 0)) send("p1", au);
    ASSERT_TRUE(testing::wait_until([&] { auto f = frame_of("peer:p1"); return f && f->width == 320; }));
    for (auto& au : testing::encode_solid(160, 96, 3, 0, 200, 0)) send("p1", au);
    ASSERT_TRUE(testing::wait_until([&] { auto f = frame_of("peer:p1"); return f && f->width == 160 && f->height == 96; }));
    EXPECT_TRUE(logs.contains("解像度変更 320x180 → 160x96（パイプライン再生成）"));
    EXPECT_EQ(state->layers.lock()->size(), 1u);
}

TEST_F(ReceiveTest, AlphaPackMarkFollowsTheStream) {
    auto packed = testing::encode_solid(160, 180, 3, 50, 50, 50);
    packed[0] = encode::AccessUnit(encode::insert_alpha_pack_sei(packed[0].view()));
    for (auto& au : packed) send("a", au);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:a").has_value(); }));
    EXPECT_EQ(state->compose.alpha_pack_recv.lock()->count("peer:a"), 1u) << "set before the first packed picture";
    for (auto& au : testing::encode_solid(160, 180, 3, 50, 50, 50)) send("a", au);
    ASSERT_TRUE(testing::wait_until([&] { return state->compose.alpha_pack_recv.lock()->count("peer:a") == 0; }));
}

TEST_F(ReceiveTest, PeerLeftRemovesEverythingEvenWithoutADecoder) {
    auto stream = testing::encode_solid(160, 90, 3, 10, 10, 10);
    for (auto& au : stream) send("x", au);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:x").has_value(); }));
    left_tx.send("x");
    ASSERT_TRUE(testing::wait_until([&] { return !has_layer("peer:x") && !frame_of("peer:x"); }));
    // A layer left over from an earlier pipeline goes too, although no decoder runs for it.
    state->layers.lock()->push_back(default_layer(LayerKind::peer, "peer:y", 0));
    (*state->compose.layer_frames.lock())["peer:y"] = base::VideoFrame{{1, 2, 3, 4}, 1, 1};
    left_tx.send("y");
    EXPECT_TRUE(testing::wait_until([&] { return !has_layer("peer:y") && !frame_of("peer:y"); }));
}

TEST_F(ReceiveTest, StalledDecoderIsAskedThenRebuiltButNotWhileTheSenderIsSilent) {
    base::session_clock().set_speed(10.0);
    base::log::Capture logs;
    auto stream = testing::encode_solid(160, 90, 2, 10, 10, 10);
    send("s", stream[0]);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:s").has_value(); }));
    drain_keyframes();
    // A sender silent for more than 3 s is not a stalled decoder: no more requests, no rebuild.
    std::this_thread::sleep_for(500ms);
    const size_t asked = logs.count("reason=decode-stalled");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logs.count("reason=decode-stalled"), asked);
    EXPECT_FALSE(logs.contains("AU は届いているが"));
    // Garbage keeps arriving: the decoder yields nothing more.
    const encode::AccessUnit junk(encode::Bytes{0, 0, 0, 1, 0x41, 0x9a, 0x00, 0x11});
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 900ms) {
        send("s", junk);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logs.contains("reason=decode-stalled"));
    EXPECT_TRUE(logs.contains("AU は届いているがデコード出力が停止"));
    EXPECT_TRUE(logs.contains("reason=decode-stalled-rebuild"));
    base::session_clock().set_speed(1.0);
}

// A picture no layer of the canvas could use is refused before it reaches a decoder, with one
// line, and the sender is not asked for more of it; a usable size later is shown again.
TEST_F(ReceiveTest, OversizedVideoIsRefusedWithoutAskingForMore) {
    base::log::Capture logs;
    // Encoded ahead: a slow 4096 x 4096 encode between the pictures would look like a stalled
    // stream, which rightly asks for a keyframe.
    const auto first = testing::encode_solid(320, 180, 3, 200, 0, 0);
    const auto huge = testing::encode_solid(4096, 4096, 3, 0, 0, 200);
    const auto small = testing::encode_solid(160, 90, 3, 0, 200, 0);
    ASSERT_GE(huge.size(), 3u);
    for (auto& au : first) send("big", au);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:big").has_value(); }));
    drain_keyframes();
    // The peer turns to 4096 x 4096: its pipeline goes, its units are dropped unasked.
    for (auto& au : huge) send("big", au);
    // A newcomer at that size gets no layer at all.
    for (auto& au : huge) send("new", au);
    for (auto& au : small) send("big", au);
    ASSERT_TRUE(testing::wait_until([&] { auto f = frame_of("peer:big"); return f && f->width == 160; }));
    EXPECT_EQ(logs.count("受信映像が大きすぎるため破棄 4096x4096（上限 2560x2880） peer=big"), 1u);
    EXPECT_EQ(logs.count("受信映像が大きすぎるため破棄 4096x4096（上限 2560x2880） peer=new"), 1u);
    EXPECT_FALSE(has_layer("peer:new"));
    EXPECT_EQ(drain_keyframes(), 0u);
    EXPECT_FALSE(logs.contains("解像度変更 320x180 → 4096x4096"));
}

// A decoder that stops taking units holds a bounded queue: the rest is dropped up to a keyframe
// there is room for, which is asked of the sender, and the picture then resumes.
TEST_F(ReceiveTest, ADecoderThatFallsBehindQueuesBoundedAndResumesAtAKeyframe) {
    base::log::Capture logs;
    const auto red = testing::encode_solid(160, 90, 200, 200, 0, 0);
    send("q", red[0]);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:q").has_value(); }));
    drain_keyframes();
    {
        // The decoder thread waits on the frame map while this holds it.
        auto hold = state->compose.layer_frames.lock();
        for (size_t i = 1; i < red.size(); ++i) send("q", red[i]);
        ASSERT_TRUE(testing::wait_until([&] { return logs.contains("受信デコードが追いつかない → 次のキーフレームまで破棄 peer=q"); }));
        EXPECT_TRUE(testing::wait_until([&] { return keyframes.pending() > 0; }));
    }
    // A green keyframe, offered until the queue has room for it, follows what was queued.
    const auto green = testing::encode_solid(160, 90, 1, 0, 200, 0);
    ASSERT_TRUE(testing::wait_until([&] {
        send("q", green[0]);
        std::this_thread::sleep_for(20ms);
        auto f = frame_of("peer:q");
        return f && f->data[1] > 150 && f->data[2] < 60;
    }));
    left_tx.send("q");
    std::optional<uint64_t> decoded;
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& l : logs.lines()) {
            const std::string_view t = l.message;
            const auto at = t.find("receive パイプライン終了(in-process) layer_name=peer:q frames=");
            if (at != std::string_view::npos) decoded = std::stoull(std::string(t.substr(t.rfind('=') + 1)));
        }
        return decoded.has_value();
    }));
    // Every unit of the stream would have been decoded without the bound.
    EXPECT_LE(*decoded, kMaxQueuedAccessUnits + 40) << "of " << red.size();
}

TEST_F(ReceiveTest, HardwareDecoderFailsHereAndSoftwareTakesOver) {
    auto gpu = platform::gpu::Device::create();
    if (!gpu) GTEST_SKIP() << "no gpu device here: " << gpu.error();
    base::env::set_value("MIRUN_GPU", "1");
    base::env::unset_value("MIRUN_HWDECODE");
    *state->compose.gpu_device.lock() = *gpu;
    threads_at_start = testing::process_thread_count();  // the driver's own threads stay
    base::log::Capture logs;
    for (auto& au : testing::encode_solid(160, 90, 3, 0, 200, 0)) send("h", au);
    ASSERT_TRUE(testing::wait_until([&] { return frame_of("peer:h").has_value(); }));
    EXPECT_TRUE(logs.contains("HW デコーダ初期化失敗 → SW フォールバック"));
    EXPECT_GT(frame_of("peer:h")->data[1], 150) << "green, decoded in software";
    base::env::set_value("MIRUN_GPU", "0");
}

TEST(ReceiveRules, RemoteSizeFollowsTheCanvas) {
    struct Case {
        uint32_t w, h, cw, ch;
        bool allowed;
    } cases[] = {
        {1280, 720, 1280, 720, true},
        {1280, 1440, 1280, 720, true},  // alpha-packed at the canvas size
        {2560, 2880, 1280, 720, true},
        {2562, 720, 1280, 720, false},
        {640, 2882, 1280, 720, false},
        {4096, 4096, 1280, 720, false},
        {3840, 2160, 1920, 1080, true},
        {4096, 4096, 1920, 1080, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote_size_allowed(c.w, c.h, c.cw, c.ch), c.allowed) << c.w << "x" << c.h << " on " << c.cw << "x" << c.ch;
}

TEST(ReceiveRules, SanitizeFileComponent) {
    EXPECT_EQ(sanitize_file_component("peer:ab-c d"), "peer_ab_c_d");
    EXPECT_EQ(sanitize_file_component("é1"), "_1");
}

}  // namespace
}  // namespace mirun::app::net

namespace mirun::app::net {
namespace {

// Processes whose parent is this one, zombies included.
size_t child_processes() {
    size_t n = 0;
    const std::string self = std::to_string(::getpid());
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!in || !std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        n += ppid == self;
    }
    return n;
}

// A pipeline of the kind the environment selects, given the whole stream and then its end: the
// number of pictures it stored and the last of them.
std::pair<uint64_t, std::optional<base::VideoFrame>> decode_stream(const std::vector<encode::AccessUnit>& units,
                                                                   uint32_t w, uint32_t h) {
    auto state = SharedState::create();
    auto pipe = start_decode_pipeline(state, "peer:x", w, h, bytes_of(units[0]));
    if (!pipe) return {0, std::nullopt};
    for (size_t i = 1; i < units.size(); ++i) pipe->tx.send(bytes_of(units[i]));
    auto frames = pipe->frames;
    pipe.reset();  // the end of the stream flushes what the decoder still holds
    testing::wait_until([&] { return frames->load() >= units.size(); });
    auto last = state->compose.layer_frames.lock()->find("peer:x");
    return {frames->load(), std::optional(last->second)};
}

TEST(ExternalDecoder, SameFramesAsInProcessAndTheChildIsReaped) {
    if (!ffmpeg_program()) GTEST_SKIP() << "no ffmpeg program here";
    base::env::set_value("MIRUN_GPU", "0");
    base::env::set_value("MIRUN_HWDECODE", "0");
    // A moving picture, so a frame out of step would not match.
    auto enc = encode::Encoder::create(160, 96, "rgba", 160, 96, 30, false, 1'000'000);
    ASSERT_TRUE(enc.has_value());
    std::vector<encode::AccessUnit> units;
    for (uint64_t i = 0; i < 8; ++i)
        for (auto& au : enc->push(synthetic_pattern_frame(i * 20, 160, 96))) units.push_back(au);
    ASSERT_GE(units.size(), 6u);

    base::env::unset_value("MIRUN_INPROC_CODEC");
    const auto [inproc_count, inproc] = decode_stream(units, 160, 96);
    EXPECT_EQ(inproc_count, units.size());
    ASSERT_TRUE(inproc);
    // Software decoding, and the default with hardware decoding on, which this machine lacks.
    for (const char* hwdecode : {"0", static_cast<const char*>(nullptr)}) {
        if (hwdecode) base::env::set_value("MIRUN_HWDECODE", hwdecode);
        else base::env::unset_value("MIRUN_HWDECODE");
        base::env::set_value("MIRUN_INPROC_CODEC", "0");
        const auto [external_count, external] = decode_stream(units, 160, 96);
        base::env::unset_value("MIRUN_INPROC_CODEC");
        const char* what = hwdecode ? "MIRUN_HWDECODE=0" : "default";
        EXPECT_EQ(external_count, units.size()) << what;
        ASSERT_TRUE(external) << what;
        ASSERT_EQ(external->width, 160u);
        ASSERT_EQ(external->data.size(), inproc->data.size());
        int worst = 0;
        for (size_t k = 0; k < inproc->data.size(); ++k)
            worst = std::max(worst, std::abs(int(inproc->data[k]) - int(external->data[k])));
        // The same stream decoded twice; only the colour conversion may round differently.
        EXPECT_LE(worst, 6) << what;
    }
    base::env::unset_value("MIRUN_HWDECODE");
    EXPECT_TRUE(testing::wait_until([] { return child_processes() == 0; })) << "the ffmpeg child is reaped";
}

}  // namespace
}  // namespace mirun::app::net
