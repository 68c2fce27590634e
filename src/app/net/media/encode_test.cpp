/*
 * Checks the rules that size, pace and stamp outgoing video, then runs whole encode pipelines
 * against a recording sink. The rule tests call plain functions with figures worked out
 * beforehand. The pipeline tests share one fixture: a test opens a keyframe channel, starts a
 * pipeline on the shared state, pushes raw frames stamped with times of its own and reads the
 * encoded units back from the sink. Crop, packing and path limit reach the pipeline through that
 * shared state. The mailbox in front of the encoder holds one frame, so a test that counts units
 * has to wait between pushes.
 */
#include "app/net/media/encode.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <random>
#include <thread>

#include "app/net/media/publish_test_support.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/annexb.hpp"

namespace mirun::app::net {
namespace {

using encode::PixelCrop;
using namespace std::chrono_literals;

// The encoded size is the crop times the scale from source to full encode size, cut down to even
// numbers: 1000 x 600 at 1280/1920 is 666.7 x 400, hence 666 x 400. The 64 x 64 crop would come to
// 10.7 a side and is raised to 16. The bitrate follows the crop's share of the picture, so a
// quarter of the area gets 1 of the 4 Mbit/s.
TEST(EncodeRules, RebuildSizesAndBitrateFollowCropAndPeers) {
    // The expected bitrates hold for the default setting, so a value inherited from the shell must
    // not reach plan_rebuild.
    base::env::unset_value("MIRUN_ADAPTIVE_BITRATE");
    struct Case {
        uint32_t src_w, src_h, enc_w, enc_h;
        std::optional<PixelCrop> crop;
        uint64_t peers;
        uint32_t in_w, in_h, out_w, out_h;
        int64_t bitrate;
    } cases[] = {
        {1920, 1080, 1280, 720, PixelCrop{0, 0, 1000, 600}, 1, 1000, 600, 666, 400, -1},
        {1920, 1080, 320, 180, PixelCrop{0, 0, 64, 64}, 10, 64, 64, 16, 16, 150000},
        {1280, 720, 1280, 720, PixelCrop{0, 0, 640, 360}, 1, 640, 360, 640, 360, 1000000},
        {1280, 720, 1280, 720, std::nullopt, 0, 1280, 720, 1280, 720, 4000000},
    };
    for (const auto& c : cases) {
        auto p = plan_rebuild(c.src_w, c.src_h, c.enc_w, c.enc_h, c.crop, c.peers, 4'000'000);
        EXPECT_EQ(p.in_w, c.in_w);
        EXPECT_EQ(p.in_h, c.in_h);
        EXPECT_EQ(p.out_w, c.out_w);
        EXPECT_EQ(p.out_h, c.out_h);
        // A bitrate of -1 marks a row that checks sizes only.
        if (c.bitrate >= 0) EXPECT_EQ(p.bitrate, c.bitrate) << c.src_w << " " << c.peers;
    }
}

TEST(EncodeRules, FailedRebuildIsRetriedOnlyAfterAChange) {
    RebuildMemo memo;
    EXPECT_TRUE(should_rebuild(memo, std::nullopt, 0)) << "the first frame always rebuilds";
    // With 2 peers remembered and no crop in use, the same pair asks for nothing, while a change
    // in the peer count alone is reason enough.
    memo.last_peer_count = 2;
    EXPECT_FALSE(should_rebuild(memo, std::nullopt, 2));
    EXPECT_TRUE(should_rebuild(memo, std::nullopt, 3));
    const PixelCrop crop{0, 0, 64, 64};
    // A failure is remembered by the crop it was tried with. Trying the same crop and peer count
    // again would repeat the failed work on every frame, so another crop or another count is
    // needed first.
    memo.failed_rebuild = std::optional<PixelCrop>(crop);
    EXPECT_FALSE(should_rebuild(memo, crop, 2)) << "the same failed combination";
    EXPECT_TRUE(should_rebuild(memo, crop, 3));
    EXPECT_TRUE(should_rebuild(memo, PixelCrop{0, 0, 128, 64}, 2));
}

// The picture needs 0.02 bit per pixel: 1280 x 1440 x 30 x 0.02 = 1,105,920 bit/s. Half of that,
// 552,960, leaves 15 of 30 frames. The encoder's own figure is scaled back to the full frame rate,
// 552,960 x 30 / 15 = 1,105,920, so the frames that remain keep their share of bits.
TEST(EncodeRules, SendPaceStaysUnderTheCeilingAndThinsFramesBeforeDetail) {
    struct Case { const char* what; uint64_t ceiling, path; double fps; uint64_t rate, encoder; };
    // 1280 x 1440 at 30 fps needs 1.106 Mbit/s before frames are thinned.
    const Case cases[] = {
        {"no path limit", 4'000'000, 0, 30, 4'000'000, 4'000'000},
        {"the path above the ceiling", 2'250'000, 3'000'000, 30, 2'250'000, 2'250'000},
        {"a narrow path", 4'000'000, 1'500'000, 30, 1'500'000, 1'500'000},
        {"too little for every frame", 4'000'000, 552'960, 15, 552'960, 1'105'920},
        {"never below the least frame rate", 4'000'000, 150'000, 5, 150'000, 900'000},
        {"a big room's own rate at every frame", 700'000, 0, 30, 700'000, 700'000},
        {"a path under a big room's rate", 700'000, 350'000, 15, 350'000, 700'000},
    };
    // A path of 150,000 would come to 4.1 fps, so the floor of 5 holds and the encoder figure is
    // 150,000 x 30 / 5 = 900,000. A ceiling below the picture's need takes the place of that need:
    // 700,000 alone keeps every frame, and a path of 350,000 is half of it, hence 15 fps.
    for (const auto& c : cases) {
        const auto p = send_pace(c.ceiling, c.path, 1280, 1440, 30);
        EXPECT_NEAR(p.fps, c.fps, 0.01) << c.what;
        EXPECT_EQ(p.bitrate, c.rate) << c.what;
        // The encoder figure comes out of a division by the frame rate, so it may be off by a bit
        // or two.
        EXPECT_NEAR(double(p.encoder_bitrate), double(c.encoder), 2.0) << c.what;
    }
}

// Without a usable earlier tick the duration is one frame at the nominal rate, 1 s / 30 =
// 33,333,333 ns. That covers the first frame, a time that steps back, and a gap of 10 s, which
// would otherwise be stamped on a single sample.
TEST(EncodeRules, SampleDurationFollowsTheTicks) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sample_duration(std::nullopt, t0, 30), std::chrono::nanoseconds(33'333'333));
    EXPECT_EQ(sample_duration(t0, t0 + 66ms, 30), 66ms) << "a capped rate stamps its real spacing";
    EXPECT_EQ(sample_duration(t0, t0 - 1ms, 30), std::chrono::nanoseconds(33'333'333));
    EXPECT_EQ(sample_duration(t0, t0 + 10s, 30), std::chrono::nanoseconds(33'333'333));
}

TEST(EncodeRules, MailboxKeepsOnlyTheNewestFrame) {
    auto [tx, rx] = make_frame_mailbox();
    const auto now = std::chrono::steady_clock::now();
    // Nothing receives in the meantime, so each push replaces the frame before it and still
    // reports success. Only the last value, 4, is left to read.
    for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(tx.push({{i}, now}));
    auto f = rx.recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes, std::vector<uint8_t>{4});
    { auto gone = std::move(tx); }
    // With the sender gone and the mailbox empty, recv returns nothing instead of waiting for
    // another frame, which lets a reading thread end.
    EXPECT_FALSE(rx.recv());
}

TEST(EncodeRules, ExternalEncoderCommandLines) {
    auto sw = ffmpeg_encoder_args("bgra", 1920, 1080, 1280, 720, 30, false);
    auto hw = ffmpeg_encoder_args("bgra", 1920, 1080, 1280, 720, 30, true);
    EXPECT_EQ(sw.size(), 45u);
    EXPECT_EQ(hw.size(), 53u);
    // Gives the argument right after the key, or an empty string when the key is missing or last,
    // so an absent option fails its comparison instead of reading past the end.
    auto after = [](const std::vector<std::string>& a, const std::string& key) {
        auto it = std::find(a.begin(), a.end(), key);
        return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after(sw, "-video_size"), "1920x1080");
    EXPECT_EQ(after(sw, "-framerate"), "30");
    EXPECT_EQ(after(sw, "-vf"), "scale=1280:720:in_range=full:out_range=full:in_color_matrix=bt709:out_color_matrix=bt709");
    EXPECT_EQ(after(sw, "-keyint_min"), "30");
    EXPECT_EQ(after(hw, "-c:v"), "h264_amf");
    EXPECT_EQ(after(hw, "-header_spacing"), "30");
    // The closing arguments make ffmpeg write a bare H.264 stream to its standard output. ffmpeg
    // applies output options to the output named after them, so their place at the end matters.
    EXPECT_EQ(std::vector<std::string>(sw.end() - 3, sw.end()), (std::vector<std::string>{"-f", "h264", "-"}));
    auto dec = ffmpeg_decoder_args(false);
    EXPECT_EQ(std::find(dec.begin(), dec.end(), "-hwaccel"), dec.end());
    // Hardware decoding adds exactly two arguments, the -hwaccel flag and its value.
    EXPECT_EQ(ffmpeg_decoder_args(true).size(), dec.size() + 2);
}

// Without any setting the external child gets what the ffmpeg of this platform runs: no AMF
// encoder and no D3D11VA decoder, which exist only in Windows builds.
TEST(EncodeRules, ExternalCodecDefaultsAreThisPlatformsOwn) {
    // Asking for "hw" outright changes nothing here either. The cast gives the list one element
    // type, since nullptr and the literals would not deduce to the same one.
    for (const char* encoder : {static_cast<const char*>(nullptr), "hw", "SW"}) {
        if (encoder) base::env::set_value("MIRUN_ENCODER", encoder);
        else base::env::unset_value("MIRUN_ENCODER");
        EXPECT_FALSE(external_hw_encoder()) << (encoder ? encoder : "unset");
    }
    // The loop leaves "SW" set. It is cleared so that the command lines below show the defaults
    // and not a forced choice.
    base::env::unset_value("MIRUN_ENCODER");
    auto enc = ffmpeg_encoder_args("bgra", 1920, 1080, 1280, 720, 30, external_hw_encoder());
    auto dec = ffmpeg_decoder_args(true);
    auto after = [](const std::vector<std::string>& a, const std::string& key) {
        auto it = std::find(a.begin(), a.end(), key);
        return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after(enc, "-c:v"), "libx264");
    EXPECT_EQ(after(dec, "-hwaccel"), "auto");
    EXPECT_EQ(external_hwaccel(), "auto");
}

TEST(EncodeRules, ProgramLookupSkipsRelativeFolders) {
    // A relative folder would be searched from wherever the process happens to run, so it is
    // passed over. A name that carries a path of its own is refused even when the folder itself is
    // absolute.
    EXPECT_EQ(find_program("sh", ".:relative:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_FALSE(find_program("sh", ".:relative"));
    EXPECT_FALSE(find_program("../sh", "/bin"));
}

// Gives each pipeline test fresh state, a recording sink and a run time, and checks at the end
// that its threads are gone. A test's pipeline is a local of the test body, so it is destroyed
// before TearDown starts to wait.
class EncodePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Software encoding inside the process is set afresh for each test, because a test may
        // change these variables and leave them changed.
        base::env::set_value("MIRUN_ENCODER", "sw");
        base::env::unset_value("MIRUN_INPROC_CODEC");
        state = SharedState::create();
        state->session.peer_count = 1;
        // Taken after the members and the state exist and before a pipeline starts, so whatever
        // exceeds it later belongs to the test.
        threads_at_start = testing::process_thread_count();
    }
    // Workers still running at exit would race the static destructors.
    void TearDown() override {
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() <= threads_at_start; }));
    }
    SendTarget target() { return {rt.io.get_executor(), sink.writer()}; }
    // Builds a frame of four bytes per pixel without row padding, all of one value. The width is
    // widened first so that the product is not worked out in 32 bits.
    std::vector<uint8_t> frame(uint32_t w, uint32_t h, uint8_t v = 128) { return std::vector<uint8_t>(size_t(w) * h * 4, v); }

    testing::RecordingSink sink;  // outlives the run time, whose forwarders write into it
    testing::NetRuntime rt;
    std::shared_ptr<SharedState> state;
    size_t threads_at_start = 0;
};

TEST_F(EncodePipelineTest, FirstFrameRebuildsAndKeyframeRequestsForceIdr) {
    base::log::Capture logs;
    // The sending end has to stay alive as long as the pipeline is in use, even in tests that
    // request no keyframe: closing it ends the encoder thread.
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 320, 180, "bgra", 320, 180, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    EXPECT_EQ(*state->session.encode_status.lock(), "h264 320x180 4000kbps SW (libx264)");
    EXPECT_TRUE(state->session.source_crop_supported.load());
    auto now = std::chrono::steady_clock::now();
    // Waits for unit n before the next push, or the mailbox could drop a frame and shift the
    // indexes used below. Time advances by a fixed 33 ms, so the durations do not depend on the
    // machine's speed.
    auto push_and_wait = [&](size_t n) {
        now += 33ms;
        ASSERT_TRUE(p->push({frame(320, 180, uint8_t(n)), now}));
        ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= n; }));
    };
    for (size_t i = 1; i <= 3; ++i) push_and_wait(i);
    // Size and crop are unchanged since the start, yet the first frame rebuilds, as should_rebuild
    // demands of an empty memo.
    EXPECT_TRUE(logs.contains("適応ビットレート/クロップ変更 → エンコーダ再構築"));
    auto units = sink.snapshot();
    EXPECT_TRUE(encode::contains_idr(units[0].view()));
    EXPECT_FALSE(encode::contains_idr(units[2].view()));
    kf_tx.send(Unit{});
    push_and_wait(4);
    EXPECT_TRUE(encode::contains_idr(sink.snapshot()[3].view())) << "a keyframe request makes the next unit an IDR";
    // The second unit is the first with a predecessor to measure from, so it is the first to carry
    // the real spacing.
    EXPECT_EQ(sink.durations[1], 33ms);
}

// What the slowest path carries reaches the running encoder: fewer bytes a second and, below what
// the picture needs, fewer frames, each with the time since the last one sent.
TEST_F(EncodePipelineTest, APathLimitLowersTheRateAndThinsTheFrames) {
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 320, 180, "bgra", 320, 180, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    // A fixed seed makes the noise the same on each run, and so keeps the byte counts below
    // comparable.
    std::mt19937 rng(7);
    auto now = std::chrono::steady_clock::now();
    // Bytes and units sent over one second of noise, which takes whatever rate it is given.
    auto one_second = [&] {
        const size_t units_before = sink.size();
        for (int i = 0; i < 30; ++i) {
            std::vector<uint8_t> f(size_t(320) * 180 * 4);
            for (auto& b : f) b = uint8_t(rng());
            now += 33ms;
            EXPECT_TRUE(p->push({std::move(f), now}));
            // The mailbox keeps only the newest frame: the next goes in once the encoder is done
            // with this one, sent or thinned, however slow a loaded machine makes it.
            EXPECT_TRUE(testing::wait_until([&] { return !p->take_spare().empty(); }));
        }
        EXPECT_TRUE(testing::wait_until([&] { return sink.size() > units_before; }));
        // A returned buffer tells that the encoder is done with the frame, not that its unit has
        // reached the sink. The pause lets the last units arrive before they are counted.
        std::this_thread::sleep_for(100ms);
        const auto units = sink.snapshot();
        size_t bytes = 0, keyframes = 0;
        for (size_t i = units_before; i < units.size(); ++i) {
            bytes += units[i].size();
            keyframes += encode::contains_idr(units[i].view()) ? 1 : 0;
        }
        return std::tuple{units.size() - units_before, bytes, keyframes};
    };
    // Each setting runs for two seconds: the first takes in the change, the second is the one
    // whose unit count is judged.
    const auto [start_units, start_bytes, start_keyframes] = one_second();
    const auto [free_units, free_bytes, free_keyframes] = one_second();
    EXPECT_GE(start_keyframes + free_keyframes, 2u) << "a keyframe each second on a clear path";
    // 29 kbit/s is 25 frames' worth: thinning on the 30 fps grid must not halve that.
    state->session.path_bitrate_bps = 29'000;
    const auto [first_units, first_bytes, first_keyframes] = one_second();
    const auto [most_units, most_bytes, most_keyframes] = one_second();
    EXPECT_GE(most_units, 22u);
    EXPECT_LE(most_units, 27u);
    // At 0.02 bit per pixel a 320 x 180 frame needs 1,152 bits, so 29,000 bit/s carries 25.2
    // frames a second and 20,000 carries 17.4. The bounds leave room around those figures.
    state->session.path_bitrate_bps = 20'000;
    const auto [next_units, next_bytes, next_keyframes] = one_second();
    const auto [held_units, held_bytes, held_keyframes] = one_second();
    EXPECT_LE(first_keyframes + most_keyframes + next_keyframes + held_keyframes, 1u)
        << "while the path limits the rate, keyframes come only every few seconds";
    EXPECT_GE(free_units, 25u);
    EXPECT_LT(held_units, 22u) << "20 kbit/s is too little for 30 frames of 320 x 180";
    EXPECT_GE(held_units, 10u);
    EXPECT_LT(held_bytes * 10, free_bytes) << free_bytes << " then " << held_bytes;
    // The status names the rate that is really sent. The encoder's own figure is higher, about
    // 20,000 x 30 / 17.4 = 34,560, because it is reckoned for all 30 frames.
    EXPECT_EQ(*state->session.encode_status.lock(), "h264 320x180 20kbps SW (libx264)");
    const auto d = sink.durations.back();
    EXPECT_GT(d, 40ms) << "a thinned frame covers the time since the last one sent";
}

TEST_F(EncodePipelineTest, CropHookShrinksTheEncoder) {
    // The crop is given in fractions of the source, here 1000 x 600 of 1920 x 1080. At the scale
    // 1280/1920 that is the 666 x 400 expected from the stream's own SPS.
    state->layout.compose_crop.lock()->crop = NormRect{0, 0, 1000 / 1920.f, 600 / 1080.f};
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 1920, 1080, "bgra", 1280, 720, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->push({frame(1920, 1080), std::chrono::steady_clock::now()}));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 1; }));
    EXPECT_EQ(encode::parse_sps(sink.snapshot()[0].view()), std::make_pair(666u, 400u));
}

// A square picture in the middle of a 640x360 send composite: the room gets the square, packed or
// not (the alpha half cut alike); a source that is not the composite is sent whole.
TEST_F(EncodePipelineTest, TheSendCompositeIsSentAsItsMaterialOnly) {
    // In pixels of the 640 x 360 picture this is x = 0.21875 x 640 = 140 and a width of 0.5625 x
    // 640 = 360 over the full height. Packed, the height doubles to 720 because the alpha half is
    // cut in the same way.
    state->layout.compose_crop.lock()->content = NormRect{0.21875f, 0, 0.5625f, 1};
    struct Case {
        bool composite, packed;
        std::pair<uint32_t, uint32_t> sps;
    } cases[] = {{true, false, {360, 360}}, {true, true, {360, 720}}, {false, false, {640, 360}}};
    for (const auto& c : cases) {
        // The sink keeps the units of earlier cases, so the old size is the index of this case's
        // first unit.
        const size_t before = sink.size();
        state->session.publish_composite = c.composite;
        state->session.publish_packed = c.packed;
        // This has to agree with publish_packed: a packed pipeline sends nothing while packing is
        // not requested.
        state->compose.pack_requested = c.packed;
        const uint32_t h = c.packed ? 720 : 360;
        auto [kf_tx, kf_rx] = base::make_channel<Unit>();
        auto p = start_encode_pipeline(target(), state, 640, h, "bgra", 640, h, 30, std::move(kf_rx));
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->push({frame(640, h), std::chrono::steady_clock::now()}));
        ASSERT_TRUE(testing::wait_until([&] { return sink.size() > before; }));
        EXPECT_EQ(encode::parse_sps(sink.snapshot()[before].view()), c.sps) << c.composite << c.packed;
    }

    // Colour rows and alpha rows of the packed frame keep their own halves.
    std::vector<uint8_t> packed(size_t(128) * 256 * 4);
    // Each row is filled with its own number, so a byte of the result tells which row it came
    // from. Rows 0 to 127 are colour, 128 to 255 alpha.
    for (uint32_t y = 0; y < 256; ++y) std::fill_n(packed.begin() + size_t(y) * 128 * 4, 128 * 4, uint8_t(y));
    const auto cut = crop_packed_frame(packed, 128, 256, PixelCrop{32, 10, 64, 64});
    ASSERT_EQ(cut.size(), size_t(64) * 128 * 4);
    // The crop starts at row 10, so its last colour row is 10 + 63 = 73. The next output row is
    // the first of the alpha half, 128 + 10 = 138.
    EXPECT_EQ(cut[0], 10);
    EXPECT_EQ(cut[size_t(63) * 64 * 4], 73);
    EXPECT_EQ(cut[size_t(64) * 64 * 4], 138);
}

TEST_F(EncodePipelineTest, AlphaPipelineMarksIdrsOnlyAndSendsNothingWhilePackingIsOff) {
    state->session.publish_packed = true;
    state->session.publish_composite = true;
    // The pipeline is set up for packed frames while the compositor is asked for plain ones.
    // Sending those would make the lower half of a plain picture pass for alpha.
    state->compose.pack_requested = false;
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 160, 180, "bgra", 160, 180, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    EXPECT_EQ(*state->session.encode_status.lock(), "h264 160x180 4000kbps SW (libx264) +alpha");
    EXPECT_FALSE(state->session.source_crop_supported.load());
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(p->push({frame(160, 180), now += 33ms}));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sink.size(), 0u);
    // The same pipeline starts to send once packing is on, without a restart.
    state->compose.pack_requested = true;
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(p->push({frame(160, 180), now += 33ms}));
        ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= i; }));
    }
    kf_tx.send(Unit{});
    ASSERT_TRUE(p->push({frame(160, 180), now += 33ms}));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 4; }));
    // The equality works both ways: an IDR without the marker fails, and so does a marker on
    // another unit. The keyframe request above makes sure that an IDR past the first is among
    // them.
    for (auto& au : sink.snapshot())
        EXPECT_EQ(encode::has_alpha_pack_sei(au.view()), encode::contains_idr(au.view()));
}

TEST_F(EncodePipelineTest, PlainPipelineCarriesNoMarker) {
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 160, 90, "rgba", 160, 90, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->push({frame(160, 90), std::chrono::steady_clock::now()}));
    ASSERT_TRUE(testing::wait_until([&] { return sink.size() >= 1; }));
    EXPECT_TRUE(encode::contains_idr(sink.snapshot()[0].view()));
    EXPECT_FALSE(encode::has_alpha_pack_sei(sink.snapshot()[0].view()));
}

TEST_F(EncodePipelineTest, ClosedKeyframeSenderEndsTheEncoderThread) {
    // Counted before the start, so that the pipeline can be seen to add exactly one thread and
    // later to give it back.
    const size_t before = testing::process_thread_count();
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 160, 90, "rgba", 160, 90, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    EXPECT_EQ(testing::process_thread_count(), before + 1);
    { auto gone = std::move(kf_tx); }
    // The thread is still there to take this push; it then finds the keyframe channel closed and
    // ends. From then on push returns false, which is how the frame source learns that it can
    // stop.
    EXPECT_TRUE(p->push({frame(160, 90), std::chrono::steady_clock::now()}));
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() == before; }));
    EXPECT_TRUE(testing::wait_until([&] { return !p->push({frame(160, 90), std::chrono::steady_clock::now()}); }));
}

TEST_F(EncodePipelineTest, ExternalEncoderStreamDecodesAndItsChildIsReaped) {
    if (!ffmpeg_program()) GTEST_SKIP() << "no ffmpeg";
    base::log::Capture logs;
    // Turns the codec inside the process off, so that frames go through an ffmpeg child.
    base::env::set_value("MIRUN_INPROC_CODEC", "0");
    base::env::unset_value("MIRUN_ENCODER");  // the defaults: hardware allowed
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto p = start_encode_pipeline(target(), state, 320, 180, "rgba", 320, 180, 30, std::move(kf_rx));
    ASSERT_TRUE(p);
    EXPECT_FALSE(state->session.source_crop_supported.load());
    auto now = std::chrono::steady_clock::now();
    // ffmpeg probes about 5 MB of input before its first output.
    int i = 0;
    // A frame is 320 x 180 x 4 = 230,400 bytes, so about 22 of them go in before ffmpeg has probed
    // enough. Hence a steady flow of pushes and a long limit instead of one wait per frame.
    ASSERT_TRUE(testing::wait_until([&] {
        EXPECT_TRUE(p->push({frame(320, 180, uint8_t(++i * 4)), now += 33ms}));
        std::this_thread::sleep_for(20ms);
        return sink.size() >= 2;
    }, std::chrono::seconds(60)));
    // Once written, a frame's bytes come back for the next frame to be read into.
    (void)p->take_spare();
    // The spare taken just before is thrown away, so that the wait below looks for a buffer handed
    // back afterwards.
    ASSERT_TRUE(p->push({frame(320, 180, 7), now += 33ms}));
    EXPECT_TRUE(testing::wait_until([&] { return p->take_spare().size() == 320u * 180 * 4; }));
    { auto gone = std::move(*p); }
    base::env::unset_value("MIRUN_INPROC_CODEC");
    auto dec = encode::Decoder::create(nullptr, true);
    ASSERT_TRUE(dec);
    auto units = sink.snapshot();
    EXPECT_TRUE(encode::contains_idr(units[0].view()));
    size_t pictures = 0;
    for (auto& au : units) pictures += dec->decode_sw(au.view()).size();
    // The decoder is not flushed at the end and may hold pictures back, so one is enough to show
    // that the stream decodes.
    EXPECT_GE(pictures, 1u);
    EXPECT_TRUE(logs.contains("encode pipeline encoder=libx264 (SW)"));
    // Every child of this process has been waited for.
    EXPECT_TRUE(testing::wait_until([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
}

}  // namespace
}  // namespace mirun::app::net
