/*
 * Checks the encode and decode path end to end: synthetic BGRA or RGBA frames are pushed through
 * Encoder, and the resulting access units are split, marked, decoded by Decoder and compared with
 * the pixels that went in. Smaller tests pin the rules around that path: encoder options, bit
 * rates, candidate selection, error texts and the choice of colour matrix. Several tests depend on
 * state shared by the whole process, namely environment variables, the kept FFmpeg error lines and
 * the memory of encoders that could not open. They therefore set, drain or forget that state
 * before the step they measure. Many expectations are on captured log lines, so a log::Capture has
 * to exist before the call whose output it checks. The encoder tests also expect an environment
 * where libx264 opens and the hardware encoders do not.
 */
#include "encode/codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "encode/codec/bgra_to_i420.hpp"
#include "encode/codec/encoder_impl.hpp"
#include "encode/codec/hw_d3d11.hpp"
#include "encode/codec/unopenable_encoders.hpp"

namespace mirun::encode {
namespace {

namespace log = base::log;

// Sets or unsets an environment variable for one test's scope.
class ScopedEnv {
public:
    // The old value is read in the initialiser list, before the body changes the variable; read
    // any later, the destructor would put back the test's own value.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(base::env::value(name)) {
        if (value)
            base::env::set_value(name, *value);
        else
            base::env::unset_value(name);
    }
    // Restores on scope exit, so a failed ASSERT that returns early still leaves the environment
    // as it was found, and a loop can create one of these per case.
    ~ScopedEnv() {
        if (old_)
            base::env::set_value(name_, *old_);
        else
            base::env::unset_value(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set, which the destructor turns back into unset and not into
    // an empty value.
    std::optional<std::string> old_;
};

TEST(FfmpegLog, KeepsTheNewestSixErrorLines) {
    init_ffmpeg_logging();
    (void)take_ffmpeg_log();
    log::Capture logs;
    for (int i = 1; i <= 7; ++i) av_log(nullptr, AV_LOG_ERROR, "line %d\n", i);
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    av_log(nullptr, AV_LOG_ERROR, "  \t \n");
    av_log(nullptr, AV_LOG_ERROR, "bad \xff byte\n");
    // The byte 0xFF cannot occur in UTF-8, so it comes back as the three bytes of U+FFFD, the
    // replacement character.
    EXPECT_EQ(take_ffmpeg_log(), "line 3 | line 4 | line 5 | line 6 | line 7 | bad \xEF\xBF\xBD byte");
    // Taking the lines also clears them, so the second take finds nothing.
    EXPECT_EQ(take_ffmpeg_log(), "");
    EXPECT_TRUE(logs.contains("ffmpeg: line 1"));
    EXPECT_FALSE(logs.contains("a warning"));
}

TEST(CodecError, DisplayTexts) {
    EXPECT_EQ(CodecError::NotFound("h264_qsv").message(), "codec not found: h264_qsv");
    EXPECT_EQ(CodecError::Other("av_bsf_init failed").message(), "av_bsf_init failed");
    EXPECT_EQ(CodecError::Ffmpeg(AVERROR(EINVAL)).message(), "ffmpeg: Invalid argument");
    // Formatting through fmt has to give the same text as message().
    EXPECT_EQ(fmt::format("{}", CodecError::NotFound("x")), "codec not found: x");
}

// The thread holding the guard may lock again, through the callback or through a second guard,
// while another thread has to wait until the outermost guard is gone.
TEST(VideoCtxGuard, IsReentrantAndExclusive) {
    std::optional<VideoCtxGuard> outer;
    outer.emplace();
    video_ctx_lock(nullptr);  // what FFmpeg does from inside a guarded call
    // This unlock must undo only the callback's own lock. If it released the outer guard as well,
    // the other thread would get in during the sleep below.
    video_ctx_unlock(nullptr);
    bool other_got_it = false;
    std::thread other([&] {
        VideoCtxGuard g;
        other_got_it = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_got_it);
    {
        VideoCtxGuard inner;
    }
    // The outer guard has to go before the join: the other thread is waiting for it, so joining
    // first would never return.
    outer.reset();
    other.join();
    EXPECT_TRUE(other_got_it);
}

// An unset variable gives no list at all, while a value with no accepted name gives a list that is
// present but empty. NoCandidateLeftGivesTheSummary relies on that difference: an empty list
// leaves nothing to try.
TEST(HwEncoderOverride, ParsesTheList) {
    constexpr std::string_view memory[] = {"h264_amf", "h264_nvenc", "h264_qsv"};
    constexpr std::string_view texture[] = {"h264_amf", "h264_nvenc"};
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> value;
        std::span<const std::string_view> allowed;
        List want;
        size_t warnings;
    };
    const Case cases[] = {
        {std::nullopt, memory, std::nullopt, 0},
        {" h264_nvenc , h264_amf", memory, List{{"h264_nvenc", "h264_amf"}}, 0},
        {"h264_qsv", texture, List{std::vector<std::string>{}}, 1},
        {"", memory, List{std::vector<std::string>{}}, 1},
        {"h264_amf,,h264_amf", memory, List{{"h264_amf", "h264_amf"}}, 1},
        {"H264_AMF,\u3000h264_qsv", memory, List{{"h264_qsv"}}, 1},
    };
    for (const auto& c : cases) {
        ScopedEnv env("MIRUN_HW_ENCODER", c.value);
        log::Capture logs;
        EXPECT_EQ(hw_encoder_override(c.allowed), c.want) << c.value.value_or("<unset>");
        EXPECT_EQ(logs.count("MIRUN_HW_ENCODER: この経路で未対応のエンコーダ指定を無視します: "), c.warnings);
    }
    // The loop only counts warnings; here the full line is checked, with the refused name at its
    // end.
    ScopedEnv env("MIRUN_HW_ENCODER", "h264_qsv");
    log::Capture logs;
    (void)hw_encoder_override(texture);
    EXPECT_TRUE(logs.contains("MIRUN_HW_ENCODER: この経路で未対応のエンコーダ指定を無視します: h264_qsv"));
}

std::string option(const std::vector<EncoderOption>& opts, std::string_view key) {
    for (const auto& o : opts)
        if (o.key == key) return o.value;
    return "<none>";
}

TEST(EncoderOptions, LevelRules) {
    struct Case {
        uint32_t w, h, fps;
        const char* nvenc;
        const char* amf;
    };
    // The level depends on frame rate as well as size. At 1280 x 720, going from 30 to 60 fps
    // raises nvenc from 3.1 to 3.2 but leaves amf at 3.1; at 1920 x 1080 nvenc is left on auto
    // while amf goes from 4.0 to 4.2.
    const Case cases[] = {{1280, 720, 30, "3.1", "3.1"},
                          {1280, 720, 60, "3.2", "3.1"},
                          {1920, 1080, 30, "auto", "4.0"},
                          {1920, 1080, 60, "auto", "4.2"}};
    for (const auto& c : cases) {
        EXPECT_EQ(option(encoder_options("h264_nvenc", c.w, c.h, c.fps), "level"), c.nvenc) << c.w << "@" << c.fps;
        EXPECT_EQ(option(encoder_options("h264_amf", c.w, c.h, c.fps), "level"), c.amf) << c.w << "@" << c.fps;
    }
    auto nvenc = encoder_options("h264_nvenc", 1280, 720, 30);
    // Size, first and last entry are pinned together, so an option added, removed or moved to
    // either end shows up here.
    ASSERT_EQ(nvenc.size(), 8u);
    EXPECT_EQ(nvenc.front(), (EncoderOption{"preset", "p1"}));
    EXPECT_EQ(nvenc.back(), (EncoderOption{"delay", "0"}));
    // The header spacing follows the frame rate, 25 for 25 fps, which is one second of frames.
    EXPECT_EQ(option(encoder_options("h264_amf", 1280, 720, 25), "header_spacing"), "25");
    EXPECT_EQ(encoder_options("h264_qsv", 1280, 720, 30),
              (std::vector<EncoderOption>{{"preset", "veryfast"}, {"async_depth", "1"}, {"forced_idr", "1"}}));
}

TEST(Bitrate, DefaultAndAdaptive) {
    EXPECT_EQ(default_bitrate(2500), 2'500'000u);
    // Zero stands for no setting and gives 4,000,000 bits per second.
    EXPECT_EQ(default_bitrate(0), 4'000'000u);
    // The largest 32-bit input times 1000 does not fit in 32 bits, so the multiplication has to be
    // done in 64.
    EXPECT_EQ(default_bitrate(4'294'967'295u), 4'294'967'295'000u);
    struct Case {
        uint64_t base;
        std::optional<std::string> adaptive;
        uint64_t n;
        uint64_t want;
    };
    // At a base of 4,000,000 the rows for 2 and 3 share 4,500,000: 2,250,000 and 1,500,000 each.
    // For 40 that would be 112,500, and the expected value stays at 150,000. With n = 1 a base of
    // 20,000,000 comes down to 16,000,000 and one of 100,000 goes up to 400,000. Exactly "0" turns
    // the adaptation off and returns the base; "00" and "false" do not.
    const Case cases[] = {
        {4'000'000, std::nullopt, 0, 4'000'000},  {4'000'000, std::nullopt, 1, 4'000'000},
        {4'000'000, std::nullopt, 2, 2'250'000},  {4'000'000, std::nullopt, 3, 1'500'000},
        {4'000'000, std::nullopt, 40, 150'000},   {20'000'000, std::nullopt, 1, 16'000'000},
        {20'000'000, std::nullopt, 5, 3'600'000}, {100'000, std::nullopt, 1, 400'000},
        {4'000'000, "0", 40, 4'000'000},          {4'000'000, "00", 40, 150'000},
        {4'000'000, "false", 2, 2'250'000},
    };
    for (const auto& c : cases) {
        ScopedEnv b("MIRUN_ADAPTIVE_BITRATE", c.adaptive);
        EXPECT_EQ(adaptive_bitrate(c.base, c.n), c.want) << c.base << " " << c.adaptive.value_or("-") << " n=" << c.n;
    }
}

// Four flat quadrants: red, green, blue, grey (BGRA).
Bytes quadrant_frame(uint32_t w, uint32_t h, int shift = 0) {
    // Byte order is blue, green, red, alpha, so {0, 0, 255, 255} is red.
    static const uint8_t colours[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {128, 128, 128, 255}};
    Bytes out(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The lower half adds 2 and the right half adds 1, so the table order is top left, top
            // right, bottom left, bottom right.
            int q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
            uint8_t* p = &out[(size_t(y) * w + x) * 4];
            for (int c = 0; c < 4; ++c) p[c] = colours[q][c];
            // Only the blue byte of the leftmost eight columns changes, and a shift of 0 leaves
            // the frame plain. The quadrant centres that max_quadrant_error samples lie outside
            // this strip at the 640 x 360 it is used with.
            if (shift && x < 8) p[0] = static_cast<uint8_t>(shift);  // a moving edge so frames differ
        }
    return out;
}

// Compares the centre pixel of each quadrant, far from the colour edges that chroma subsampling
// blends, and returns the largest difference of one colour byte. Alpha is left out. `want` has to
// be BGRA of the picture's own size, since both buffers are read at the same index.
int max_quadrant_error(const DecodedFrame& pic, const Bytes& want) {
    int worst = 0;
    const uint32_t w = pic.width, h = pic.height;
    const std::pair<uint32_t, uint32_t> centres[] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    for (auto [x, y] : centres)
        for (int c = 0; c < 3; ++c) {
            size_t i = (size_t(y) * w + x) * 4 + c;
            // Both bytes are widened to int first, so 10 against 250 gives 240 and does not wrap.
            worst = std::max(worst, std::abs(int(pic.data[i]) - int(want[i])));
        }
    return worst;
}

// Types 7 and 8 are the H.264 sequence and picture parameter sets. Asking for three units means
// something must follow the two sets, and it keeps the reads of nals[0] and nals[1] in range.
bool starts_with_parameter_sets(const AccessUnit& au) {
    auto nals = split_nal_units(au.view());
    return nals.size() >= 3 && nal_type(au.view(), nals[0]) == 7 && nal_type(au.view(), nals[1]) == 8;
}

// Encodes a run of quadrant frames in software and keeps what the tests need once the encoder,
// local to encode(), is gone: its report on opening and its cached parameter sets.
class SoftwareRoundTrip : public ::testing::Test {
protected:
    static constexpr uint32_t W = 640, H = 360, FPS = 30;
    // Frame i is drawn with shift i, so consecutive frames differ. `force_at` names the frame that
    // is to become a keyframe; the default of -1 matches no index. The checks are EXPECT and not
    // ASSERT because ASSERT can only be used in a function returning void.
    std::vector<AccessUnit> encode(int frames, int force_at = -1) {
        auto enc = Encoder::create(W, H, "bgra", W, H, FPS, false, 2'000'000);
        EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().message());
        std::vector<AccessUnit> aus;
        for (int i = 0; i < frames; ++i) {
            if (i == force_at) enc->force_idr = true;
            auto out = enc->push(quadrant_frame(W, H, i));
            // Every push has to return its own access unit at once; the tests use the index of an
            // access unit as its frame number.
            EXPECT_EQ(out.size(), 1u) << "frame " << i;
            for (auto& au : out) aus.push_back(au);
        }
        report = enc->open_report();
        cache = enc->sps_pps_cache();
        return aus;
    }
    std::string report;
    std::optional<AccessUnit> cache;
};

TEST_F(SoftwareRoundTrip, KeyframesEverySecondAndColoursSurvive) {
    auto aus = encode(60);
    ASSERT_EQ(aus.size(), 60u);
    // Candidates are listed in the order tried: libopenh264 is absent from the FFmpeg build, so
    // libx264 is the one adopted.
    EXPECT_EQ(report, "libopenh264: open 失敗: codec not found: libopenh264 / libx264: 採用");
    for (size_t i = 0; i < aus.size(); ++i) {
        // At 30 frames per second a keyframe each second falls on frames 0 and 30; the next would
        // be 60, just past the end.
        bool key = i == 0 || i == 30;
        EXPECT_EQ(contains_idr(aus[i].view()), key) << "au " << i;
        if (key) {
            EXPECT_TRUE(starts_with_parameter_sets(aus[i])) << "au " << i;
        }
    }
    EXPECT_EQ(parse_sps(aus[0].view()), (std::pair<uint32_t, uint32_t>{640, 360}));

    auto dec = Decoder::create(nullptr, true);
    ASSERT_TRUE(dec.has_value());
    log::Capture logs;
    int pictures = 0, worst = 0;
    for (size_t i = 0; i < aus.size(); ++i) {
        for (auto& pic : dec->decode_sw(aus[i].view())) {
            ASSERT_EQ(pic.width, W);
            ASSERT_EQ(pic.height, H);
            ASSERT_EQ(pic.data.size(), size_t(W) * H * 4);
            // `pictures` serves as the frame number for the expected image, which holds because
            // decoding gives pictures in the order they were encoded.
            worst = std::max(worst, max_quadrant_error(pic, quadrant_frame(W, H, pictures)));
            ++pictures;
        }
    }
    EXPECT_EQ(pictures, 60);  // low delay: one picture per access unit
    EXPECT_LE(worst, 6);
    EXPECT_TRUE(logs.contains("decode(SW): ストリーム宣言の色域で YUV→RGB 変換 full_range=true bt709=true"));
    // The colour conversion is reported once for the stream and not for each of the 60 pictures.
    EXPECT_EQ(logs.count("decode(SW)"), 1u);
}

TEST_F(SoftwareRoundTrip, StreamOperationsOnRealOutput) {
    auto aus = encode(40);
    Bytes stream;
    for (auto& au : aus) stream.insert(stream.end(), au.bytes().begin(), au.bytes().end());

    // Two splitters get the same bytes, one in a single push and one a byte at a time, so a start
    // code cut across pushes must not change the result.
    AnnexbSplitter whole, bytewise;
    auto from_whole = whole.push(stream);
    std::vector<Bytes> from_bytes;
    for (uint8_t b : stream)
        for (auto& au : bytewise.push(ByteView(&b, 1))) from_bytes.push_back(au);
    EXPECT_EQ(from_bytes, from_whole);
    // The end of an access unit is known only when the next one begins, so 40 units in give 39
    // out.
    ASSERT_EQ(from_whole.size(), aus.size() - 1);  // the last one stays pending
    for (size_t i = 0; i < from_whole.size(); ++i) EXPECT_EQ(from_whole[i], aus[i].bytes()) << i;

    // Mark the IDR units as the publisher does, then decode the marked stream strictly.
    int marked = 0;
    auto dec = Decoder::create(nullptr, true);
    ASSERT_TRUE(dec.has_value());
    (void)take_ffmpeg_log();
    int pictures = 0;
    for (auto& au : aus) {
        Bytes bytes = au.bytes();
        if (contains_idr(bytes)) {
            Bytes with = insert_alpha_pack_sei(bytes);
            EXPECT_EQ(with.size(), bytes.size() + 25);
            EXPECT_TRUE(has_alpha_pack_sei(with));
            // Inserting a second time changes nothing, so a unit that is already marked does not
            // grow by another 25 bytes.
            EXPECT_EQ(insert_alpha_pack_sei(with), with);
            bytes = std::move(with);
            ++marked;
        } else {
            EXPECT_FALSE(has_alpha_pack_sei(bytes));
        }
        pictures += static_cast<int>(dec->decode_sw(bytes).size());
    }
    // Of 40 frames only 0 and 30 are keyframes, so two are marked.
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(pictures, 40);
    // The kept errors were drained before decoding, so an empty result means FFmpeg logged no
    // error about the inserted unit.
    EXPECT_EQ(take_ffmpeg_log(), "");
}

TEST_F(SoftwareRoundTrip, ForcedIdrCarriesTheCachedParameterSets) {
    auto aus = encode(12, 7);
    // Twelve frames end well before the regular keyframe at 30, so the one at 7 can only come from
    // the request.
    for (size_t i = 0; i < aus.size(); ++i) EXPECT_EQ(contains_idr(aus[i].view()), i == 0 || i == 7) << i;
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(extract_sps_pps(aus[7].view()), cache->bytes());
    EXPECT_TRUE(starts_with_parameter_sets(aus[7]));
}

TEST(Encoder, ShortFrameIsRefusedWithoutAdvancing) {
    auto enc = Encoder::create(64, 64, "rgba", 64, 64, 30, false, 500'000);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->push(quadrant_frame(64, 64)).size(), 1u);
    log::Capture logs;
    enc->force_idr = true;
    // One byte short of the 64 x 64 x 4 = 16384 that a frame needs.
    Bytes short_frame(64 * 64 * 4 - 1);
    EXPECT_TRUE(enc->push(short_frame).empty());
    EXPECT_TRUE(logs.contains("Encoder::push: input size mismatch! (16383 < 16384)"));
    EXPECT_TRUE(logs.contains("PLI 要求による強制 IDR 生成フラグ発動 (pts=1)"));
    EXPECT_FALSE(enc->force_idr);
    // One frame was accepted so far, so the counter stays at 1: a refused frame takes no
    // timestamp.
    EXPECT_EQ(enc->pts(), 1);
    auto next = enc->push(quadrant_frame(64, 64));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_FALSE(contains_idr(next[0].view()));  // the request was consumed by the refused frame
    EXPECT_EQ(enc->pts(), 2);
}

// A canvas given to push_packing goes out as its packed frame given to push would: when the rows
// are converted at their size, when an odd height packs them first, and when the encoder scales.
TEST(Encoder, PackingACanvasEncodesAsItsPackedFrame) {
    struct Case {
        const char* what;
        uint32_t w, h, out_w, out_h;
    } cases[] = {{"same size", 64, 48, 64, 96}, {"odd height", 64, 15, 64, 30}, {"scaled", 128, 48, 64, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both encoders get the same settings and are fed in step, because each access unit also
        // depends on the frames coded before it. The input height is twice the canvas height,
        // since the packed frame carries colour above and alpha below.
        auto packing = Encoder::create(c.w, 2 * c.h, "bgra", c.out_w, c.out_h, 30, false, 500'000);
        auto plain = Encoder::create(c.w, 2 * c.h, "bgra", c.out_w, c.out_h, 30, false, 500'000);
        ASSERT_TRUE(packing && plain);
        for (int i = 0; i < 3; ++i) {
            Bytes canvas = quadrant_frame(c.w, c.h, i);
            // Alpha bytes sit at 3, 7, 11 and so on. The pattern wraps at 256 and moves by 50 per
            // frame: the first pixel has 21 in frame 0 and 71 in frame 1. A mix-up of rows or
            // frames would therefore change the encoded bytes.
            for (size_t p = 3; p < canvas.size(); p += 4) canvas[p] = static_cast<uint8_t>(p * 7 + i * 50);
            Bytes packed(canvas.size() * 2);
            const size_t row = size_t{c.w} * 4;
            for (uint32_t y = 0; y < c.h; ++y)
                pack_alpha_row(canvas.data() + y * row, c.w, packed.data() + y * row, packed.data() + (c.h + y) * row);
            const auto a = packing->push_packing(canvas), b = plain->push(packed);
            // The counts have to agree before the loop below indexes both lists.
            ASSERT_EQ(a.size(), b.size()) << "frame " << i;
            for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].bytes(), b[k].bytes()) << "frame " << i;
        }
    }
}

// The software encoder leaves blocks that stayed the same alone: a block that then changes, in
// its colour only, still reaches the decoder, and the blocks around it stay as they were.
TEST(Encoder, AChangeAfterAStillStretchIsDecoded) {
    constexpr uint32_t W = 128, H = 64;
    const auto frame = [&](bool tinted) {
        Bytes f(size_t{W} * H * 4);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                uint8_t* p = &f[(size_t{y} * W + x) * 4];
                // The block covers exactly one 16 x 16 macroblock. By the BT.709 weights its luma
                // hardly moves: blue rises by 80, adding about 5.8, and red falls by 27, taking
                // away about 5.7. A still test that looked at luma alone would skip the block and
                // the tint would never arrive.
                const bool in_block = tinted && x >= 48 && x < 64 && y >= 32 && y < 48;
                // The tint keeps the luma: only the colour planes differ.
                p[0] = in_block ? 200 : 120, p[1] = 120, p[2] = in_block ? 93 : 120, p[3] = 255;
            }
        return f;
    };
    auto enc = Encoder::create(W, H, "bgra", W, H, 30, false, 500'000);
    auto dec = Decoder::create(nullptr, true);
    ASSERT_TRUE(enc && dec);
    std::vector<DecodedFrame> shown;
    for (int i = 0; i < 40; ++i)
        for (auto& au : enc->push(frame(i >= 20)))
            for (auto& pic : dec->decode_sw(au.view())) shown.push_back(std::move(pic));
    ASSERT_EQ(shown.size(), 40u);
    const auto at = [&](const DecodedFrame& pic, uint32_t x, uint32_t y, int c) {
        return int(pic.data[(size_t{y} * W + x) * 4 + c]);
    };
    // Frame 19 is the last still one, 22 comes shortly after the change and 39 is the end of the
    // second still stretch. The point 56, 40 is the middle of the tinted block; the other two lie
    // outside it and must stay grey.
    for (int i : {19, 22, 39}) {
        SCOPED_TRACE(i);
        const bool tinted = i >= 20;
        EXPECT_NEAR(at(shown[i], 56, 40, 0), tinted ? 200 : 120, 8);
        EXPECT_NEAR(at(shown[i], 56, 40, 2), tinted ? 93 : 120, 8);
        EXPECT_NEAR(at(shown[i], 20, 20, 0), 120, 8);
        EXPECT_NEAR(at(shown[i], 100, 50, 1), 120, 8);
    }
}

// A picture asked for smaller comes as the whole one would look made smaller: its size rounded up,
// the coded size kept, and over blocks of one colour and alpha the same colour and alpha, the grey
// half of a packed one reduced with its colour (clear, half and opaque blocks).
TEST(Decoder, AReducedPictureIsTheWholeOneMadeSmaller) {
    constexpr uint32_t W = 128, H = 64;
    struct Case {
        const char* what;
        bool packed;
        uint32_t reduce, out_w, out_h;
    } cases[] = {{"packed, a quarter", true, 4, 32, 16},
                 {"packed, a third", true, 3, 43, 22},
                 {"plain, a half", false, 2, 64, 32}};
    // 32 x 32 blocks: each its colour and its alpha.
    const uint8_t alphas[] = {0, 255, 128, 255};
    Bytes canvas(size_t{W} * H * 4);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t* p = &canvas[(size_t{y} * W + x) * 4];
            // Blocks number 0 to 7, four to a row. At block 7 the colour is blue 215, green 60 and
            // red 160, so no byte wraps. Alpha depends on the column only.
            const uint32_t block = x / 32 + y / 32 * 4;
            p[0] = static_cast<uint8_t>(40 + block * 25), p[1] = static_cast<uint8_t>(200 - block * 20);
            p[2] = static_cast<uint8_t>(90 + block * 10), p[3] = alphas[x / 32];
        }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto enc =
            Encoder::create(W, c.packed ? 2 * H : H, "bgra", W, c.packed ? 2 * H : H, 30, false, 2'000'000);
        // A decoder keeps reference pictures between calls, so each of the two has to see all
        // access units of the stream.
        auto whole = Decoder::create(nullptr, true), reduced = Decoder::create(nullptr, true);
        ASSERT_TRUE(enc && whole && reduced);
        std::vector<DecodedFrame> big, small;
        for (int i = 0; i < 3; ++i)
            for (auto& au : c.packed ? enc->push_packing(canvas) : enc->push(canvas)) {
                for (auto& pic : whole->decode_sw(au.view(), {}, c.packed)) big.push_back(std::move(pic));
                for (auto& pic : reduced->decode_sw(au.view(), {}, c.packed, c.reduce))
                    small.push_back(std::move(pic));
            }
        ASSERT_EQ(small.size(), 3u);
        ASSERT_EQ(big.size(), 3u);
        const DecodedFrame& s = small.back();
        const DecodedFrame& b = big.back();
        EXPECT_EQ(s.width, c.out_w);
        EXPECT_EQ(s.height, c.out_h);
        EXPECT_EQ(s.unpacked, c.packed);
        EXPECT_EQ(s.coded_width, W);
        // The coded height still counts the grey half of a packed picture, although the returned
        // picture no longer contains it.
        EXPECT_EQ(s.coded_height, c.packed ? 2 * H : H);
        ASSERT_EQ(s.data.size(), size_t{c.out_w} * c.out_h * 4);
        // Each block's middle, away from the edges the filters blend.
        for (uint32_t by = 0; by < H / 32; ++by)
            for (uint32_t bx = 0; bx < W / 32; ++bx) {
                SCOPED_TRACE(testing::Message() << "block " << bx << "," << by);
                const uint32_t x = bx * 32 + 16, y = by * 32 + 16;
                const uint8_t* want = &b.data[(size_t{y} * W + x) * 4];
                // Scales the point into the reduced picture, rounding down. For a third, the
                // middle of the last block at 112, 48 lands on 37, 16.
                const uint8_t* got = &s.data[(size_t{y * c.out_h / H} * c.out_w + x * c.out_w / W) * 4];
                for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 4) << "byte " << k;
                // Clear has to stay exactly clear, and nothing else may become so; the tolerance
                // of 4 above would let an alpha of 3 pass for 0.
                if (c.packed) EXPECT_EQ(got[3] == 0, alphas[bx] == 0);
            }
    }
}

// A live decoder samples a picture it makes smaller while decoding it; what it gives is the same,
// to the byte, as a picture sampled once decoded, also where part of a picture was lost and the
// decoder concealed it after its rows were sampled.
TEST(Decoder, APictureSampledAsItIsDecodedIsTheOneSampledAfter) {
    constexpr uint32_t W = 256, H = 128;
    struct Case {
        const char* what;
        bool packed;
        uint32_t reduce;
    } cases[] = {{"packed, a half", true, 2}, {"packed, a quarter", true, 4}, {"plain, a third", false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t coded_h = c.packed ? 2 * H : H;
        auto enc = Encoder::create(W, coded_h, "bgra", W, coded_h, 30, false, 2'000'000);
        // Not live: pictures are sampled only once decoded.
        auto live = Decoder::create(nullptr, true), after = Decoder::create(nullptr, false);
        ASSERT_TRUE(enc && live && after);
        std::vector<DecodedFrame> banded, whole;
        Bytes canvas(size_t{W} * H * 4);
        for (int i = 0; i < 8; ++i) {
            // A gradient with a block that moves, half of it see-through.
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    uint8_t* p = &canvas[(size_t{y} * W + x) * 4];
                    // The block moves 24 pixels a frame and in the last one covers columns 188 to
                    // 227, so it never leaves the 256-pixel picture.
                    const bool block = x >= 20u + 24u * i && x < 60u + 24u * i && y >= 30 && y < 90;
                    p[0] = block ? 250 : static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y * 2);
                    p[2] = block ? 30 : static_cast<uint8_t>(255 - x), p[3] = x < W / 2 ? 255 : 128;
                }
            for (auto& au : c.packed ? enc->push_packing(canvas) : enc->push(canvas)) {
                // The cut is made on one copy that both decoders then receive, so they have the
                // same damage to conceal.
                Bytes bytes = au.bytes();
                // The fifth picture loses its last third.
                if (i == 4) bytes.resize(bytes.size() * 2 / 3);
                for (auto& pic : live->decode_sw(bytes, {}, c.packed, c.reduce)) banded.push_back(std::move(pic));
                for (auto& pic : after->decode_sw(bytes, {}, c.packed, c.reduce)) whole.push_back(std::move(pic));
            }
        }
        // Eight units go in, and the cut one is allowed to give no picture. Whatever comes out,
        // both decoders must agree on the number before the pictures are compared.
        ASSERT_GE(banded.size(), 7u);
        ASSERT_EQ(banded.size(), whole.size());
        for (size_t i = 0; i < banded.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "picture " << i);
            EXPECT_EQ(banded[i].width, whole[i].width);
            EXPECT_EQ(banded[i].height, whole[i].height);
            EXPECT_TRUE(banded[i].data == whole[i].data);
        }
    }
}

TEST(Encoder, NoCandidateLeftGivesTheSummary) {
    // The hardware path does not accept this name, so the override leaves an empty list. No
    // encoder is opened, and the brackets in the summary stay empty.
    ScopedEnv env("MIRUN_HW_ENCODER", "libopenh264");
    log::Capture logs;
    auto enc = Encoder::create(64, 64, "bgra", 64, 64, 30, true, 500'000);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().message(), "利用可能なエンコーダがありません（）");
    EXPECT_TRUE(logs.contains("MIRUN_HW_ENCODER: この経路で未対応のエンコーダ指定を無視します: libopenh264"));
}

TEST(Encoder, HardwareCandidatesFailCleanlyHere) {
    ScopedEnv env("MIRUN_HW_ENCODER", " h264_nvenc , h264_amf");
    // Failures are remembered for the whole process. Forgetting them makes this test see real
    // attempts, with their log lines, whatever ran before it.
    detail::unopenable_encoders().forget();
    log::Capture logs;
    auto enc = Encoder::create(64, 64, "bgra", 64, 64, 30, true, 500'000);
    ASSERT_FALSE(enc.has_value());
    std::string text = enc.error().message();
    // Only the start of the nvenc reason is checked; its exact wording is left open, while
    // h264_amf must be reported as not found.
    EXPECT_TRUE(text.starts_with("利用可能なエンコーダがありません（h264_nvenc: open 失敗: ")) << text;
    EXPECT_NE(text.find(" / h264_amf: open 失敗: codec not found: h264_amf）"), std::string::npos) << text;
    EXPECT_TRUE(logs.contains("エンコーダ h264_amf は利用不可（次候補へ）: codec not found: h264_amf"));
}

// A candidate that could not open is tried once per process: later constructions report its
// first attempt without opening it again. The software stand-in is never skipped, and neither is
// a software encoder that failed for another reason than being absent from the build.
TEST(Encoder, CandidatesThatCannotOpenAreTriedOnce) {
    ScopedEnv env("MIRUN_HW_ENCODER", "h264_nvenc,h264_amf");
    detail::unopenable_encoders().forget();
    std::string first_error;
    {
        log::Capture logs;
        auto hw = Encoder::create(64, 64, "bgra", 64, 64, 30, true, 500'000);
        ASSERT_FALSE(hw.has_value());
        first_error = hw.error().message();
        EXPECT_TRUE(logs.contains("エンコーダ h264_nvenc は利用不可（次候補へ）")) << first_error;
        EXPECT_TRUE(logs.contains("エンコーダ h264_amf は利用不可（次候補へ）: codec not found: h264_amf"));
        // Run inside the first capture on purpose of order: it is also the first attempt at
        // libopenh264, whose failure is logged here and then remembered. The libx264 failure at
        // this size must not be remembered, or the software encoder below could not be created.
        EXPECT_FALSE(Encoder::create(0, 0, "bgra", 0, 0, 30, false, 500'000).has_value()) << "no picture to encode";
    }
    log::Capture logs;
    auto again = Encoder::create(64, 64, "bgra", 64, 64, 30, true, 500'000);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), first_error);
    auto sw = Encoder::create(64, 64, "bgra", 64, 64, 30, false, 500'000);
    ASSERT_TRUE(sw.has_value()) << "libx264 failed at 0 x 0 only: " << sw.error().message();
    // The remembered failure of libopenh264 still appears in the report, although it is not tried
    // or logged again.
    EXPECT_EQ(sw->open_report(), "libopenh264: open 失敗: codec not found: libopenh264 / libx264: 採用");
    EXPECT_FALSE(logs.contains("は利用不可")) << "nothing was opened a second time";
    EXPECT_TRUE(logs.contains("エンコーダとして libx264 を採用（SW フレーム入力）"));
}

// The start-up preparation encodes and decodes a picture, and leaves the session's first
// encoder nothing to find out.
TEST(Encoder, PreparationLeavesTheFirstEncoderNothingToTry) {
    // With the override unset, preparation and the encoder after it go through the default
    // candidates, so the second finds the failures of the first already recorded.
    ScopedEnv env("MIRUN_HW_ENCODER", std::nullopt);
    detail::unopenable_encoders().forget();
    {
        log::Capture logs;
        prepare_codecs(true);
        EXPECT_TRUE(logs.contains("コーデック準備 完了 encoder=libx264 decoded=1"));
    }
    log::Capture logs;
    auto enc = Encoder::create(640, 360, "rgba", 640, 360, 30, true, 500'000);
    EXPECT_FALSE(enc.has_value()) << "no hardware encoder here";
    // Creation still fails, but from memory: a fresh attempt would have logged this text.
    EXPECT_FALSE(logs.contains("は利用不可"));
}

TEST(Encoder, ParameterSetCacheRules) {
    // Starts without cached parameter sets, and the steps below depend on their order: a bare
    // keyframe before the cache is filled, then one that fills it, then a bare one that uses it.
    Encoder::Impl e;
    // The low five bits of the byte after a start code are the unit type: 0x67 gives 7, 0x68 gives
    // 8, and below 0x65 gives 5 for a keyframe slice and 0x41 gives 1 for an ordinary one.
    Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E}, pps = {0, 0, 0, 1, 0x68, 0xCE};
    Bytes idr = {0, 0, 1, 0x65, 0x88, 0x80};
    log::Capture logs;
    auto bare = detail::with_parameter_sets(e, idr);
    EXPECT_EQ(bare.bytes(), idr);
    EXPECT_TRUE(logs.contains("IDR AU が出力されましたが SPS/PPS キャッシュがありません。映像が乱れる可能性があります。"));
    Bytes with_sets = sps;
    with_sets.insert(with_sets.end(), pps.begin(), pps.end());
    Bytes full = with_sets;
    full.insert(full.end(), idr.begin(), idr.end());
    EXPECT_EQ(detail::with_parameter_sets(e, full).bytes(), full);
    ASSERT_TRUE(e.sps_pps_cache);
    EXPECT_EQ(e.sps_pps_cache->bytes(), with_sets);
    // The same bare keyframe that passed through unchanged earlier now comes out with the cached
    // sets in front.
    EXPECT_EQ(detail::with_parameter_sets(e, idr).bytes(), full);
    Bytes p = {0, 0, 1, 0x41, 0x9A};
    // A unit that is not a keyframe is left alone even though the cache is filled.
    EXPECT_EQ(detail::with_parameter_sets(e, p).bytes(), p);
}

// The result is a pair, full range first and BT.709 second. Only the JPEG range counts as full, so
// an unspecified range is taken as limited, and among these matrices only a declared BT.709 sets
// the second value, BT.2020 included in the rest.
TEST(Decoder, ColourRule) {
    struct Case {
        int space, range;
        std::optional<std::string> env;
        std::pair<bool, bool> want;
    };
    // The unspecified-matrix switch is read once per process, so only its unset form runs here;
    // ColourRuleUnspecified709 checks "709" in a process of its own.
    const Case cases[] = {
        {AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, {}, {true, true}},
        {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, {}, {false, false}},
        {AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, {}, {true, false}},
        {AVCOL_SPC_FCC, AVCOL_RANGE_UNSPECIFIED, {}, {false, false}},
        {AVCOL_SPC_SMPTE240M, AVCOL_RANGE_MPEG, {}, {false, false}},
        {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, {}, {false, false}},
        {AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, {}, {false, false}},
        {AVCOL_SPC_RGB, AVCOL_RANGE_JPEG, {}, {true, false}},
    };
    ScopedEnv env("MIRUN_RECV_UNSPEC_MATRIX", std::nullopt);
    for (const auto& c : cases) EXPECT_EQ(stream_colour(c.space, c.range), c.want) << c.space << "/" << c.range;
}

TEST(Decoder, ColourRuleUnspecified709) {
    // gtest_discover_tests runs every test in its own process, so the once-read switch is fresh.
    ScopedEnv env("MIRUN_RECV_UNSPEC_MATRIX", "709");
    EXPECT_EQ(stream_colour(AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG), (std::pair{false, true}));
    // The switch affects only streams that declare no matrix; a declared SMPTE 170M keeps its own.
    EXPECT_EQ(stream_colour(AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG), (std::pair{false, false}));
}

// Input that gives no picture must not disturb what follows: the same decoder then has to return
// all 100 pictures of a good stream.
TEST(Decoder, GarbageAndOversizedInputLeaveItUsable) {
    auto enc = Encoder::create(64, 64, "bgra", 64, 64, 30, false, 500'000);
    ASSERT_TRUE(enc.has_value());
    std::vector<AccessUnit> aus;
    for (int i = 0; i < 100; ++i)
        for (auto& au : enc->push(quadrant_frame(64, 64, i))) aus.push_back(au);
    auto dec = Decoder::create(nullptr, true);
    ASSERT_TRUE(dec.has_value());
    Bytes garbage(300, 0x5A);
    EXPECT_TRUE(dec->decode_sw(garbage).empty());
    log::Capture logs;
    // One byte over the limit is refused with a log line and gives no pictures.
    EXPECT_TRUE(dec->decode_sw(Bytes(Decoder::kMaxAccessUnit + 1, 0)).empty());
    EXPECT_TRUE(logs.contains("（細工疑い）"));
    size_t pictures = 0;
    for (auto& au : aus) pictures += dec->decode_sw(au.view()).size();
    EXPECT_EQ(pictures, 100u);
    // A hundred pictures were decoded, so the oldest 36 timestamps have been dropped.
    ASSERT_EQ(dec->timestamps().size(), 64u);  // the newest 64 only
    auto ts = dec->take_timestamps();
    EXPECT_EQ(ts.size(), 64u);
    EXPECT_TRUE(dec->timestamps().empty());
    dec->flush();
    // After a flush, decoding starts again from the first unit, a keyframe that brings its own
    // parameter sets and needs no earlier picture.
    EXPECT_EQ(dec->decode_sw(aus[0].view()).size(), 1u);
}

}  // namespace
}  // namespace mirun::encode
