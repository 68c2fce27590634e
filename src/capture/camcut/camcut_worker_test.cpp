/*
 * Checks the cut-out exchange, the real worker thread and the PNG camera. The exchange tests start
 * no thread: they hold the worker's ends of the channels and play its part by hand, which makes
 * every full, empty or closed channel repeatable. The worker tests spawn the real thread, feed it
 * until it answers, then drop the handle and wait for the thread to end. The camera tests write
 * small PNG files, load them back and step the pacing with made-up clock readings.
 */
#include "capture/camcut/camcut_worker.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/threads.hpp"
#include "capture/camcut/fake_camera.hpp"

namespace mirun::capture {
namespace {

using namespace std::chrono_literals;

// Every byte, alpha included, is the tag, so looking at data[0] is enough to tell which frame came
// back.
base::VideoFrame frame_tagged(uint8_t tag, uint32_t w = 8, uint32_t h = 8) {
    base::VideoFrame f;
    f.width = w, f.height = h;
    f.data.assign(static_cast<size_t>(w) * h * 4, tag);
    return f;
}

// Keeps its own shares of both channels, so a test can still reach them after the handle has let
// go of its pointers. The handle is built from the two channels and must stay declared after them.
struct Driven {
    std::shared_ptr<FrameChannel> frames = std::make_shared<FrameChannel>(2);
    std::shared_ptr<ResultChannel> results = std::make_shared<ResultChannel>(4);
    CamcutHandle handle = camcut_handle_over(frames, results);
    void cut_back(uint8_t tag) {
        CamcutMessage m = frame_tagged(tag);
        ASSERT_EQ(results->try_send(m), ResultChannel::Try::sent);
    }
};

TEST(CamcutExchange, PlainUntilTheFirstCutThenOnlyCutFrames) {
    Driven d;
    EXPECT_FALSE(exchange_camcut(d.handle, frame_tagged(1)));  // queued
    EXPECT_FALSE(exchange_camcut(d.handle, frame_tagged(2)));  // queued
    auto plain = exchange_camcut(d.handle, frame_tagged(3));   // full, nothing cut yet: shown uncut
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->cut);
    EXPECT_EQ(plain->frame.data[0], 3);
    EXPECT_EQ(d.handle.skipped->load(), 1u);

    d.cut_back(10);  // the worker has cut one frame; the frame channel is still full
    // The waiting result is read first, which sets got_result; frame 4 then meets a full channel
    // and raises skipped to 2. The answer is the cut frame 10, not frame 4.
    auto first = exchange_camcut(d.handle, frame_tagged(4));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->cut);
    EXPECT_EQ(first->frame.data[0], 10);
    // No result is waiting this time, so the answer is empty, and frame 5 brings skipped to 3.
    EXPECT_FALSE(exchange_camcut(d.handle, frame_tagged(5)));  // full again: never the plain frame
    EXPECT_EQ(d.handle.skipped->load(), 3u);

    // Three cut frames waiting: one exchange hands back only the newest.
    d.frames->try_recv();
    d.frames->try_recv();
    d.cut_back(11), d.cut_back(12), d.cut_back(13);
    // Both queued frames were taken out above, so frame 6 is accepted and this goes through the
    // sent case, where the earlier cut frames came through the full case.
    auto newest = exchange_camcut(d.handle, frame_tagged(6));
    ASSERT_TRUE(newest);
    EXPECT_TRUE(newest->cut);
    EXPECT_EQ(newest->frame.data[0], 13);
    // Frames 11 and 12 were read and thrown away in the same exchange, so nothing older can turn
    // up later.
    EXPECT_FALSE(d.results->try_recv());
}

TEST(CamcutExchange, AnErrorOrAGoneWorkerPassesFramesThroughUncut) {
    Driven d;
    CamcutMessage err = std::string("run: boom");
    d.results->try_send(err);
    // The first round reads the error, closes the frame channel and drops it from the handle;
    // rounds two and three return early because the handle has no frame channel any more.
    for (uint8_t tag : {1, 2, 3}) {
        auto got = exchange_camcut(d.handle, frame_tagged(tag));
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->cut);
        EXPECT_EQ(got->frame.data[0], tag);
    }
    EXPECT_EQ(d.handle.error, "run: boom");
    EXPECT_FALSE(d.handle.frames);

    // Here the channel is closed without any message, so the exchange has to supply the error text
    // itself.
    Driven gone;
    gone.frames->close();
    auto got = exchange_camcut(gone.handle, frame_tagged(7));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->cut);
    EXPECT_EQ(gone.handle.error, "worker stopped");
}

base::VideoFrame camera_like() {
    base::VideoFrame f = frame_tagged(90, 320, 180);
    // Opaque alpha lets a test tell a frame that passed through untouched from one whose alpha was
    // rewritten.
    for (size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
    return f;
}

// Feeds a frame every 10 ms until `done` says so or 60 s pass (a liveness bound only).
template <class Done>
void feed(CamcutHandle& h, Done done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        // done sees every answer, the empty ones included, and may also look at the handle, which
        // the exchange has updated by then.
        if (done(exchange_camcut(h, camera_like()))) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no answer from the worker";
}

// The worker is detached: wait for it to end after its handle has gone, so no test leaves an
// inference running into the next one or into the process's exit.
void wait_for_workers() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (base::live_thread_count("camcut") > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(base::live_thread_count("camcut"), 0u);
}

TEST(CamcutWorker, RealWorkerGoesFromNothingToPlainToCut) {
    CamcutHandle h = spawn_camcut_worker({});
    bool saw_none = false, saw_plain = false, saw_cut = false;
    feed(h, [&](const std::optional<CutoutFrame>& got) {
        if (!got) {
            // An empty answer counts only before any plain or cut frame has been seen. The first
            // exchange has to give one: the frame channel has room and no result can exist yet.
            saw_none = !saw_plain && !saw_cut ? true : saw_none;
        } else if (!got->cut) {
            EXPECT_FALSE(saw_cut) << "a plain frame after the first cut-out frame";
            saw_plain = true;
        } else {
            saw_cut = true;
            EXPECT_EQ(got->frame.width, 320u);
        }
        return saw_cut;
    });
    EXPECT_TRUE(saw_none);
    EXPECT_FALSE(h.error);
    // The assignment closes the old channels, which ends the worker. Without it the thread would
    // stay blocked in recv and the wait below would run its full 30 s and fail.
    h = CamcutHandle{};
    wait_for_workers();
}

TEST(CamcutWorker, BrokenModelRaisesTheErrorAndFramesPassThrough) {
    CamcutHandle h = spawn_camcut_worker({.broken = true});
    feed(h, [&](const std::optional<CutoutFrame>& got) {
        // While the model is still loading, the first two frames are queued and give empty
        // answers, so only answers that hold a frame are checked.
        if (got) {
            EXPECT_FALSE(got->cut);
        }
        return h.error.has_value();
    });
    ASSERT_TRUE(h.error);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(h.error->rfind("model: ", 0), 0u) << *h.error;
    auto got = exchange_camcut(h, camera_like());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->cut);
    EXPECT_EQ(got->frame.data[3], 255);
    h = CamcutHandle{};
    wait_for_workers();
}

// Writes a small PNG of the given colour type (8-bit samples; palette with a transparency entry).
std::string write_png(const std::string& name, uint8_t colour_type) {
    auto path = (std::filesystem::temp_directory_path() / ("mirun-fake-camera-" + name + ".png")).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = 4, ihdr.height = 2, ihdr.bit_depth = 8, ihdr.color_type = colour_type;
    spng_set_ihdr(ctx, &ihdr);
    size_t channels = colour_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                      : colour_type == SPNG_COLOR_TYPE_TRUECOLOR      ? 3
                      : colour_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                       : 1;
    // Bytes not set below stay 0. A pixel with alpha is therefore 200, 100, 50, 0: fully
    // transparent, yet with a colour the loader has to keep.
    std::vector<uint8_t> px(4 * 2 * channels, 0);
    for (size_t i = 0; i < px.size(); i += channels) {
        px[i] = 200;
        if (channels >= 3) px[i + 1] = 100, px[i + 2] = 50;
    }
    // The samples are palette indexes here and the palette has the single entry 0, so the 200
    // written above would point past its end; all samples are reset to 0.
    if (colour_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 1;
        plte.entries[0] = {10, 20, 30, 0};
        spng_set_plte(ctx, &plte);
        spng_trns trns{};
        trns.n_type3_entries = 1;
        trns.type3_alpha[0] = 0;
        spng_set_trns(ctx, &trns);
        std::fill(px.begin(), px.end(), 0);
    }
    spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    std::fclose(f);
    return path;
}

TEST(FakeCamera, PicturesBecomeOpaqueBgraAndGreyIsRefused) {
    struct Case {
        std::string name;
        uint8_t type;
        uint8_t b, g, r;
    } cases[] = {
        {"rgb", SPNG_COLOR_TYPE_TRUECOLOR, 50, 100, 200},
        {"rgba-transparent", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 50, 100, 200},  // alpha 0 in the file
        {"palette", SPNG_COLOR_TYPE_INDEXED, 30, 20, 10},
    };
    // The expected bytes are in BGR order: the file's 200, 100, 50 comes back as 50, 100, 200.
    // Alpha must be 255 even where the file says 0.
    for (auto& c : cases) {
        auto f = load_fake_camera_png(write_png(c.name, c.type));
        ASSERT_TRUE(f) << c.name << ": " << f.error();
        EXPECT_EQ(f->width, 4u);
        EXPECT_EQ(f->format, base::kFormatBgra);
        ASSERT_EQ(f->data.size(), 4u * 2 * 4);
        EXPECT_EQ(f->data[0], c.b) << c.name;
        EXPECT_EQ(f->data[1], c.g);
        EXPECT_EQ(f->data[2], c.r);
        EXPECT_EQ(f->data[3], 255);
    }
    EXPECT_EQ(load_fake_camera_png(write_png("grey", SPNG_COLOR_TYPE_GRAYSCALE)).error(),
              "unsupported png color type Grayscale");
    EXPECT_EQ(load_fake_camera_png(write_png("grey-alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA)).error(),
              "unsupported png color type GrayscaleAlpha");
    auto missing = load_fake_camera_png("/nonexistent/camera.png");
    EXPECT_EQ(missing.error(), "/nonexistent/camera.png: No such file or directory");
}

TEST(FakeCamera, HandsOutACopyAtMostEvery33Ms) {
    FakeCamera cam{frame_tagged(5), std::nullopt};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pace_fake_camera_frame(cam, t0));
    EXPECT_FALSE(pace_fake_camera_frame(cam, t0 + 10ms));
    EXPECT_FALSE(pace_fake_camera_frame(cam, t0 + 32'999'999ns));
    // Refused calls don't move the last emit time, so the gap is measured from t0 and is 40 ms.
    // The last call is again 40 ms after this one.
    EXPECT_TRUE(pace_fake_camera_frame(cam, t0 + 40ms));
    EXPECT_FALSE(pace_fake_camera_frame(cam, t0));  // a clock reading before the last copy
    EXPECT_TRUE(pace_fake_camera_frame(cam, t0 + 80ms));
}

}  // namespace
}  // namespace mirun::capture
