/*
 * Runs the video conversion, texture encoding and texture decoding paths and checks pixels,
 * rectangles, logs and recovery after failures. Cases built on OnDevice run once per video device,
 * and TestDevice can be put in front of that device to record blits, inject failures and count
 * live views. Encoding and decoding go through fake backends, so a conversion on the device is
 * followed by a codec that needs no GPU. Pixel checks pass flat colours or quadrants through the
 * whole path and compare one sample with a tolerance. Environment variables and the log filter
 * outlive a single test, so each change to them is undone.
 */
#include "encode/codec/hw_d3d11.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "encode/codec/decoder_impl.hpp"
#include "encode/codec/hw_backend.hpp"
#include "encode/codec/fake_hw_encoder.hpp"
#include "encode/codec/hw_test_util.hpp"

namespace mirun::encode::hw {
namespace {

namespace log = base::log;

// Sets or removes one environment variable for the length of a block. The destructor puts the
// earlier state back even when a failed ASSERT leaves the test early.
class ScopedEnv {
public:
    // The old value is read in the initialiser list, before the body overwrites it. An empty
    // optional as value means the variable is removed for the block, not set to an empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(base::env::value(name)) {
        // The cast drops the result of set_value so that both arms of the conditional have type
        // void.
        value ? (void)base::env::set_value(name, *value) : base::env::unset_value(name);
    }
    ~ScopedEnv() { old_ ? (void)base::env::set_value(name_, *old_) : base::env::unset_value(name_); }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive this
    // object; the callers pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

using testing::bgra_texture;
using testing::FakeEncodeBackend;
using testing::read;

// Wraps a video device: records the blits it runs and can fail chosen steps, counting the views alive.
class TestDevice : public HwDevice {
public:
    explicit TestDevice(std::shared_ptr<HwDevice> inner) : inner_(std::move(inner)) {}
    // Countdowns, not flags: each is the number of coming calls that fail before the call reaches
    // the inner device again. A value of 2 in fail_blt refuses two blits and lets the third
    // through.
    int fail_processor = 0, fail_output_view = 0, fail_blt = 0;
    int live_views = 0;
    std::vector<BltParams> blits;

    // Owns the inner device's view and ties the count to its lifetime, so a view that leaks or is
    // held too long shows up as a non-zero live_views.
    struct CountedView : VideoView {
        std::unique_ptr<VideoView> inner;
        // Points into the TestDevice that made the view, so the view must be destroyed before that
        // device.
        int* live;
        CountedView(std::unique_ptr<VideoView> v, int* l) : inner(std::move(v)), live(l) { ++*live; }
        ~CountedView() override { --*live; }
    };
    bool has_immediate_context() const override { return inner_->has_immediate_context(); }
    void enable_multithread_protection() override { inner_->enable_multithread_protection(); }
    std::expected<std::shared_ptr<HwTexture>, PlatformError> create_texture(uint32_t w, uint32_t h, uint32_t format,
                                                                           uint32_t slices) override {
        return inner_->create_texture(w, h, format, slices);
    }
    std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> create_video_processor(
        const ContentDesc& desc) override {
        // The first test stops the counter at zero. With the counter at 1, this call sees 1,
        // lowers it to 0 and fails; the next call is forwarded.
        if (fail_processor > 0 && fail_processor--) return std::unexpected(PlatformError{kEInvalidArg, "no processor"});
        return inner_->create_video_processor(desc);
    }
    std::expected<std::unique_ptr<VideoView>, PlatformError> create_input_view(VideoProcessorHandle& vp,
                                                                              const HwTexture& t,
                                                                              uint32_t slice) override {
        auto v = inner_->create_input_view(vp, t, slice);
        // A refusal by the inner device is passed on unwrapped, so only views that exist are
        // counted.
        if (!v) return v;
        return std::make_unique<CountedView>(std::move(*v), &live_views);
    }
    std::expected<std::unique_ptr<VideoView>, PlatformError> create_output_view(VideoProcessorHandle& vp, HwTexture& t,
                                                                               uint32_t slice) override {
        if (fail_output_view > 0 && fail_output_view--)
            return std::unexpected(PlatformError{kEInvalidArg, "no output view"});
        auto v = inner_->create_output_view(vp, t, slice);
        if (!v) return v;
        return std::make_unique<CountedView>(std::move(*v), &live_views);
    }
    std::expected<void, PlatformError> video_blt(VideoProcessorHandle& vp, const VideoView& in, const VideoView& out,
                                                 const BltParams& p) override {
        // Recorded before the failure check, so refused blits also appear in the list.
        blits.push_back(p);
        if (fail_blt > 0 && fail_blt--) return std::unexpected(PlatformError{kEInvalidArg, "blit refused"});
        // The inner device knows only its own view types, so both wrappers are taken off first.
        // The static_cast is unchecked: both views must come from this TestDevice. Textures need
        // no such step because create_texture returns them unwrapped.
        return inner_->video_blt(vp, *static_cast<const CountedView&>(in).inner,
                                 *static_cast<const CountedView&>(out).inner, p);
    }
    std::expected<Mapped, PlatformError> read_back(const HwTexture& t, uint32_t slice) override {
        return inner_->read_back(t, slice);
    }
    std::expected<void, PlatformError> upload(HwTexture& t, uint32_t slice, const uint8_t* data, size_t pitch) override {
        return inner_->upload(t, slice, data, pitch);
    }

private:
    std::shared_ptr<HwDevice> inner_;
};

// The hardware-path tests run on each video device.
class OnDevice : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "memory") {
            device = std::make_shared<MemoryVideoDevice>();
            return;
        }
        // The macro supplies gpu as a local variable. It stands in SetUp so that the device is
        // settled before a test body uses it.
        MIRUN_GPU_VIDEO_DEVICE_OR_SKIP(gpu);
        device = gpu;
    }
    std::shared_ptr<HwDevice> device;
};

// The lambda uses the parameter itself as the test name suffix, so a result can be read as
// belonging to memory or gpu. Names must therefore stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Devices, OnDevice, ::testing::Values("memory", "gpu"),
                         [](const auto& info) { return info.param; });

// The plain bool is enough here: join orders the other thread's write before the read in the
// return.
bool lock_is_free() {
    bool free = false;
    std::thread([&] {
        // Another thread can take the lock only when nobody holds it.
        VideoCtxGuard g;
        free = true;
    }).join();
    return free;
}

TEST(HwVideoProcessor, RectanglesAndColourWords) {
    // The words add up from two parts: 16 for limited or 32 for full range, plus 4 for BT.709.
    // Limited BT.709 is 16 + 4 = 20, full BT.709 is 32 + 4 = 36, and full BT.601 is 32.
    EXPECT_EQ(nv12_stream_colour_space(false, true), 20u);
    EXPECT_EQ(bgra_output_colour_space(true), 36u);
    EXPECT_EQ(nv12_stream_colour_space(true, false), 32u);
    EXPECT_EQ(bgra_output_colour_space(false), 32u);
    // Each axis takes the smaller of the two sizes, so the 8 padding rows of a 1088-row surface
    // stay out of the picture. A zero-sized surface still gives a 1x1 rectangle, never an empty
    // one.
    EXPECT_EQ(nv12_source_rect(1920, 1080, 1920, 1088), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(nv12_source_rect(1920, 1080, 1280, 1088), (Rect{0, 0, 1280, 1080}));
    EXPECT_EQ(nv12_source_rect(64, 64, 0, 0), (Rect{0, 0, 1, 1}));
    struct Crop {
        PixelCrop crop;
        uint32_t w, h;
        SourceRect want;
    };
    // The first row shows the corner case: origin 1919,1079 moves down to the even 1918,1078,
    // which leaves 2x2 inside 1920x1080. An oversized crop is cut to the texture, and a 1x1
    // texture gives 1x1 because no even size fits.
    const Crop crops[] = {{{1919, 1079, 64, 64}, 1920, 1080, {1918, 1078, 2, 2}},
                          {{100, 50, 640, 360}, 1280, 720, {100, 50, 640, 360}},
                          {{0, 0, 5000, 5000}, 1280, 720, {0, 0, 1280, 720}},
                          {{7, 7, 4, 4}, 1, 1, {0, 0, 1, 1}}};
    for (const auto& c : crops) EXPECT_EQ(source_rect_from_crop(c.crop, c.w, c.h), c.want) << c.crop.x;
}

TEST_P(OnDevice, BlitRectanglesFollowTheSourceRect) {
    // Hides the fixture's device on purpose, so that everything below goes through the recording
    // wrapper.
    auto device = std::make_shared<TestDevice>(this->device);
    const uint8_t grey[4] = {90, 90, 90, 255};
    auto input = bgra_texture(*device, 1280, 720, grey);
    auto surface = device->create_texture(640, 360, kDxgiNv12, 2);
    ASSERT_TRUE(surface.has_value());
    auto vp = HwVideoProcessor::create(device, 1280, 720, 640, 360);
    ASSERT_TRUE(vp.has_value());
    ASSERT_TRUE(process_bgra_to_nv12(**vp, *device, *input, **surface, 1).has_value());
    (*vp)->source_rect = SourceRect{100, 50, 640, 360};
    ASSERT_TRUE(process_bgra_to_nv12(**vp, *device, *input, **surface, 1).has_value());
    ASSERT_EQ(device->blits.size(), 2u);
    EXPECT_EQ(device->blits[0].source, (Rect{0, 0, 1280, 720}));
    // source_rect holds a width and height while the blit takes edges: 100 + 640 = 740 and 50 +
    // 360 = 410. The first blit, made with no source_rect, covers the full input.
    EXPECT_EQ(device->blits[1].source, (Rect{100, 50, 740, 410}));
    EXPECT_EQ(device->blits[1].dest, (Rect{0, 0, 640, 360}));
    EXPECT_EQ(device->blits[1].stream_colour_space, 36u);
    EXPECT_EQ(device->blits[1].output_colour_space, 36u);
}

TEST_P(OnDevice, FailedOutputViewReleasesEverything) {
    auto device = std::make_shared<TestDevice>(this->device);
    const uint8_t red[4] = {0, 0, 255, 255};
    auto input = bgra_texture(*device, 64, 64, red);
    auto surface = *device->create_texture(64, 64, kDxgiNv12, 1);
    auto vp = HwVideoProcessor::create(device, 64, 64, 64, 64);
    ASSERT_TRUE(vp.has_value());
    device->fail_output_view = 1;
    auto r = process_bgra_to_nv12(**vp, *device, *input, *surface, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "no output view (0x80070057)");
    // Zero means that no view made before the failure is still held after the error return.
    EXPECT_EQ(device->live_views, 0);
    EXPECT_TRUE(lock_is_free());
    // The countdown is used up, so the same processor and textures must work again, which shows
    // the failure left no lasting state behind.
    EXPECT_TRUE(process_bgra_to_nv12(**vp, *device, *input, *surface, 0).has_value());
    EXPECT_EQ(device->live_views, 0);
}

TEST_P(OnDevice, ConvertsBothWaysWithTheDeclaredColours) {
    // Bytes are in B, G, R, A order, so the first entry is red. The last entry has no channel at 0
    // or 255, which the range check further down depends on.
    const uint8_t colours[][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {60, 120, 200, 255}};
    for (const auto& c : colours) {
        auto input = bgra_texture(*device, 32, 32, c);
        auto nv12 = *device->create_texture(32, 32, kDxgiNv12, 1);
        auto down = HwVideoProcessor::create(device, 32, 32, 32, 32);
        ASSERT_TRUE(process_bgra_to_nv12(**down, *device, *input, *nv12, 0).has_value());
        auto up = HwVideoProcessor::create(device, 32, 32, 64, 64);  // scaled in the same blit
        auto out = process_nv12_to_bgra(**up, *device, *nv12, 0, true, true);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ((*out)->width(), 64u);
        const Bytes px = read(*device, **out);
        // Samples pixel (20, 20) of the 64x64 output. The margin of 2 covers rounding to 8 bits on
        // the way to NV12 and back.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[(20 * 64 + 20) * 4 + k], c[k], 2);
        EXPECT_EQ(px[(20 * 64 + 20) * 4 + 3], 255);
        // Read as limited range the same bytes come out with stretched contrast.
        if (c[1] == 120) {
            // Only the mixed colour is used, since channels already at 0 or 255 would clip and
            // hide the stretch. By BT.709 arithmetic its blue of 60 falls to about 53, clearly
            // beyond the rounding margin.
            auto limited = process_nv12_to_bgra(**up, *device, *nv12, 0, false, true);
            EXPECT_LT(read(*device, **limited)[0], px[0] - 2);
        }
    }
}

TEST_P(OnDevice, RealDeviceContextsFailHere) {
    auto enc = Encoder::new_hw_texture(device, 64, 64, 64, 64, 30, 1'000'000);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().message(), "Failed to alloc av_hwdevice_ctx");
    // Only the memory device exposes this flag. Finding it set after a failed call shows that
    // protection is switched on before the hardware context error is returned.
    if (auto* memory = dynamic_cast<MemoryVideoDevice*>(device.get())) {
        EXPECT_TRUE(memory->multithread_protected);
    }
    auto dec = Decoder::new_hw(device, nullptr, true);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().message(), "Failed to alloc av_hwdevice_ctx");
}

TEST(TextureEncoder, CandidatesAndReport) {
    auto device = std::make_shared<MemoryVideoDevice>();
    {
        auto backend = std::make_shared<FakeEncodeBackend>();
        auto enc = detail::new_hw_texture(backend, device, 64, 64, 64, 64, 30, 1'000'000);
        ASSERT_TRUE(enc.has_value());
        // The report lists candidates in the order tried, with the reason for each failure, and
        // ends at the one adopted.
        EXPECT_EQ(enc->open_report(), "h264_amf: open 失敗: codec not found: h264_amf / h264_nvenc: 採用");
        EXPECT_TRUE(enc->hardware());
    }
    {
        ScopedEnv env("MIRUN_HW_ENCODER", "h264_nvenc");
        auto backend = std::make_shared<FakeEncodeBackend>();
        ASSERT_TRUE(detail::new_hw_texture(backend, device, 64, 64, 64, 64, 30, 1'000'000).has_value());
        // Naming an encoder narrows the candidates: h264_amf is not even tried, unlike in the
        // block above.
        EXPECT_EQ(backend->opened, std::vector<std::string>{"h264_nvenc"});
    }
    {
        ScopedEnv env("MIRUN_HW_ENCODER", "h264_qsv");
        log::Capture logs;
        auto backend = std::make_shared<FakeEncodeBackend>();
        auto enc = detail::new_hw_texture(backend, device, 64, 64, 64, 64, 30, 1'000'000);
        // h264_qsv is no candidate on this path, so the result is one warning, no open attempt and
        // an error instead of a fallback to another encoder.
        ASSERT_FALSE(enc.has_value());
        EXPECT_EQ(enc.error().message(), "利用可能な HW テクスチャエンコーダがありません（）");
        EXPECT_TRUE(backend->opened.empty());
        EXPECT_FALSE(backend->pool);  // the contexts were released
        EXPECT_EQ(logs.count("MIRUN_HW_ENCODER: この経路で未対応のエンコーダ指定を無視します: h264_qsv"), 1u);
    }
}

// Decodes in software with a new decoder, so the first unit must be a keyframe. Nothing is drained
// at the end: a caller that counts pictures relies on each unit giving its picture at once.
std::vector<DecodedFrame> decode_all(const std::vector<AccessUnit>& aus) {
    auto dec = Decoder::create(nullptr, true);
    std::vector<DecodedFrame> out;
    for (const auto& au : aus)
        for (auto& f : dec->decode_sw(au.view())) out.push_back(std::move(f));
    return out;
}

TEST_P(OnDevice, EncodesTexturesWithCropRetriesAndPendingKeyframe) {
    auto device = std::make_shared<TestDevice>(this->device);
    auto backend = std::make_shared<FakeEncodeBackend>();
    auto enc = detail::new_hw_texture(backend, device, 128, 128, 64, 64, 30, 1'000'000);
    ASSERT_TRUE(enc.has_value());
    enc->source_crop = PixelCrop{64, 64, 64, 64};
    // The bottom-right quadrant is blue; the crop selects it and scales it to the full picture.
    Bytes quadrants(128 * 128 * 4);
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            uint8_t* p = &quadrants[(y * 128 + x) * 4];
            bool blue = x >= 64 && y >= 64;
            p[0] = blue ? 255 : 0;
            p[1] = 0;
            p[2] = blue ? 0 : 255;
            p[3] = 255;
        }
    auto input = bgra_texture(*device, 128, 128, quadrants);
    log::Capture logs;
    std::vector<AccessUnit> aus;
    // Set after the encoder exists, because the processor is created in push_texture. The failed
    // push returns no units and the next push creates the processor again.
    device->fail_processor = 1;
    EXPECT_TRUE(enc->push_texture(*input).empty());
    EXPECT_TRUE(logs.contains("Encoder::push_texture: Failed to create HwVideoProcessor: no processor (0x80070057)"));
    for (int i = 0; i < 12; ++i) {
        if (i == 5) {
            enc->force_idr = true;
            device->fail_blt = 2;  // two conversions fail; the request waits for the third
        }
        auto out = enc->push_texture(*input);
        if (i == 5 || i == 6) {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(enc->force_idr);
        }
        for (auto& au : out) aus.push_back(au);
    }
    EXPECT_EQ(logs.count("Encoder::push_texture: VideoProcessor process_bgra_to_nv12 failed: blit refused"), 2u);
    EXPECT_FALSE(enc->force_idr);
    EXPECT_EQ(device->blits.back().source, (Rect{64, 64, 128, 128}));
    // Of the 12 pushes in the loop, i = 5 and i = 6 fail in the blit, which leaves 10 units. Units
    // 0 to 4 come from i = 0 to 4, and unit 5 comes from i = 7.
    ASSERT_EQ(aus.size(), 10u);
    EXPECT_TRUE(contains_idr(aus[0].view()));
    EXPECT_TRUE(contains_idr(aus[5].view()));  // the first texture converted after the request
    for (size_t i : {1u, 2u, 3u, 4u, 6u}) EXPECT_FALSE(contains_idr(aus[i].view())) << i;
    auto pics = decode_all(aus);
    ASSERT_EQ(pics.size(), 10u);
    // The centre pixel is blue only if the crop was applied; any of the other three quadrants
    // would give red, with blue near 0 and red near 255.
    const uint8_t* centre = &pics.back().data[(32 * 64 + 32) * 4];
    EXPECT_NEAR(centre[0], 255, 8);
    EXPECT_NEAR(centre[2], 0, 8);
}

// A stand-in for D3D11VA decoding: FFmpeg decodes in software and the picture is uploaded into
// an NV12 surface, as the hardware decoder would hand it over.
class FakeDecodeBackend : public HwDecodeBackend {
public:
    // Borrowed, not owned. attach sets it, so it must run before surface_of, and the device must
    // outlive its use here.
    HwDevice* device = nullptr;
    bool software_frames = false;
    std::expected<void, CodecError> attach(AVCodecContext*, HwDevice& d) override {
        device = &d;
        return {};
    }
    Surface surface_of(const AVFrame& f) override {
        // The leading false marks a frame that is not a hardware surface. Other pixel formats take
        // this exit too, because the copy below handles only planar 4:2:0.
        if (software_frames || (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P)) return {false, f.format, {}};
        auto t = device->create_texture(f.width, f.height, kDxgiNv12, 1);
        // Still reported as a hardware frame, but with no texture, which keeps a device failure
        // apart from a software frame.
        if (!t) return {true, f.format, {}};
        // One full-size Y plane plus a half-height row set of UV pairs. A 64x64 picture takes 6144
        // bytes, with UV starting at 4096; width and height are taken to be even.
        Bytes nv12(size_t(f.width) * f.height * 3 / 2);
        uint8_t* y = nv12.data();
        uint8_t* uv = y + size_t(f.width) * f.height;
        // Copied row by row because FFmpeg's linesize can be larger than the width, while the
        // upload buffer is tightly packed.
        for (int r = 0; r < f.height; ++r) std::memcpy(y + r * f.width, f.data[0] + r * f.linesize[0], f.width);
        for (int r = 0; r < f.height / 2; ++r)
            for (int c = 0; c < f.width / 2; ++c) {
                // The separate U and V planes are interleaved, U first, as NV12 requires. Each UV
                // row holds width / 2 pairs and so is as long as a Y row.
                uv[r * f.width + 2 * c] = f.data[1][r * f.linesize[1] + c];
                uv[r * f.width + 2 * c + 1] = f.data[2][r * f.linesize[2] + c];
            }
        if (!device->upload(**t, 0, nv12.data(), f.width)) return {true, f.format, {}};
        return {true, f.format, {*t, 0}};
    }
};

// Encodes the same flat picture several times and collects what each push returns. The encoder is
// not drained, so the result holds only units given out during the pushes.
std::vector<AccessUnit> encode_flat(uint32_t w, uint32_t h, int frames, const uint8_t bgra[4]) {
    auto enc = Encoder::create(w, h, "bgra", w, h, 30, false, 1'000'000);
    Bytes frame(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&frame[i * 4], bgra, 4);
    std::vector<AccessUnit> aus;
    for (int i = 0; i < frames; ++i)
        for (auto& au : enc->push(frame)) aus.push_back(au);
    return aus;
}

TEST_P(OnDevice, DecodesToTexturesAndFollowsSizeChanges) {
    auto backend = std::make_shared<FakeDecodeBackend>();
    auto dec = detail::new_hw_decoder(backend, device, nullptr, true);
    ASSERT_TRUE(dec.has_value());
    EXPECT_TRUE(dec->is_hardware());
    const uint8_t green[4] = {40, 200, 60, 255};
    log::Capture logs;
    std::vector<DecodedTexture> out;
    for (auto& au : encode_flat(64, 64, 3, green))
        for (auto& t : dec->decode(au.view())) out.push_back(std::move(t));
    // A second encoder makes these units, so the same decoder meets a new stream of another size
    // without being recreated.
    for (auto& au : encode_flat(128, 96, 3, green))
        for (auto& t : dec->decode(au.view())) out.push_back(std::move(t));
    for (auto& t : dec->drain_hw()) out.push_back(std::move(t));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].width, 64u);
    EXPECT_EQ(out[5].width, 128u);
    EXPECT_EQ(out[5].texture->height(), 96u);
    const Bytes px = read(*device, *out[5].texture);
    // The centre pixel of the 128x96 picture. The margin is wider than in the pure conversion test
    // because the picture has also been through lossy encoding.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[(48 * 128 + 64) * 4 + k], green[k], 6);
    // Exactly one message for the three larger frames: the processor is replaced when the size
    // changes and then reused.
    EXPECT_EQ(logs.count("[hw_d3d11] 受信解像度が 64x64 → 128x96 に変化 → VideoProcessor 再生成"), 1u);
    // Logged once over all six frames, so a size change alone does not repeat it.
    EXPECT_EQ(logs.count("decode(HW): ストリーム宣言の色域で NV12→BGRA 変換 full_range=true bt709=true"), 1u);
}

TEST_P(OnDevice, SoftwareSurfacesAreSkippedAndDebugDumps) {
    auto backend = std::make_shared<FakeDecodeBackend>();
    auto dec = detail::new_hw_decoder(backend, device, nullptr, true);
    ASSERT_TRUE(dec.has_value());
    const uint8_t grey[4] = {128, 128, 128, 255};
    auto aus = encode_flat(64, 64, 4, grey);
    // From here on only EXPECT checks are used. A failing ASSERT would return before the filter is
    // put back and leave later tests at debug level.
    log::set_filter("debug");
    log::Capture logs;
    {
        ScopedEnv env("MIRUN_D3D_DEBUG", "");
        EXPECT_EQ(dec->decode(aus[0].view()).size(), 1u);
    }
    // The text stops before the pixel count, so the match does not depend on it. Format 87 is
    // kDxgiBgra: the dump is of the converted output, not of the NV12 surface.
    EXPECT_EQ(logs.count("[Decoder Output (BGRA)] Texture Dump - Size: 64x64, Format: 87, Non-Zero Pixels: "), 1u);
    backend->software_frames = true;
    for (size_t i = 1; i < aus.size(); ++i) EXPECT_TRUE(dec->decode(aus[i].view()).empty());
    // One message for each of the three remaining units: a skipped frame does not stop the
    // decoder. Format 12 is FFmpeg's AV_PIX_FMT_YUVJ420P, the full-range 4:2:0 format.
    EXPECT_EQ(logs.count("push_hw: frame format is not D3D11 (format: 12)"), 3u);
    log::set_filter("info");
}

}  // namespace
}  // namespace mirun::encode::hw
