// The capture layers against an X server of the test's own with windows the test opens itself.
#include "app/sources/capture_layers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/diag/report.hpp"
#include "app/diag/stats.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "platform/system/test_x_server.hpp"

// Last: the X headers define macros such as None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirun::app::sources {
namespace {

using namespace std::chrono_literals;

// Pattern pixel of a test window below its title bar.
uint32_t pattern(uint32_t x, uint32_t y) { return ((x * 3) & 0xff) << 16 | ((y * 5) & 0xff) << 8 | 0x80; }
// Differs from every pattern pixel, because pattern() fixes the low byte at 0x80 and this one ends
// in 0x78. A row compared against the wrong side of the bar edge therefore fails at any x.
constexpr uint32_t kBar = 0x305078;

// Borrows the display and owns the window on it, so it must be destroyed before the connection is
// closed.
class TestWindow {
  public:
    TestWindow(Display* d, const std::string& title, int w, int h, int bar) : d_(d), w_(w), h_(h), bar_(bar) {
        win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, w, h, 0, 0, 0);
        XStoreName(d, win_, title.c_str());
        // The title is set a second time as UTF-8 under the property that modern desktops read.
        // Format 8 makes the element count a byte count, hence title.size(). Passing False to
        // XInternAtom creates an atom the server does not know yet.
        XChangeProperty(d, win_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                        8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        int(title.size()));
        // Mapping comes before painting, since what is drawn into an unmapped X window is not
        // kept.
        XMapWindow(d, win_);
        XSync(d, False);
        paint();
    }
    ~TestWindow() {
        // The sync pushes out the buffered destroy request and waits for it, so the window is gone
        // from the server when the destructor returns.
        XDestroyWindow(d_, win_);
        XSync(d_, False);
    }
    void resize(int w, int h) {
        // Set before paint(), which sizes its buffer from these fields. The repaint is needed
        // because a window made with default attributes loses its contents on a resize.
        w_ = w, h_ = h;
        XResizeWindow(d_, win_, w, h);
        XSync(d_, False);
        paint();
    }
    void paint() {
        GC gc = DefaultGC(d_, DefaultScreen(d_));
        // The cast makes the multiplication run in size_t. Each element is one 0x00RRGGBB pixel.
        std::vector<uint32_t> px(size_t(w_) * h_);
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) px[size_t(y) * w_ + x] = y < bar_ ? kBar : pattern(x, y);
        // Depth 24 has to match the window's depth, or XPutImage is refused. A bytes-per-line of 0
        // lets Xlib work out the stride from the width and the 32-bit padding, for example 320 * 4
        // = 1280.
        XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                                   reinterpret_cast<char*>(px.data()), w_, h_, 32, 0);
        XPutImage(d_, win_, gc, img, 0, 0, 0, 0, w_, h_);
        // XDestroyImage also frees the pixel buffer, but this one belongs to `px`. Clearing the
        // pointer first prevents a double free.
        img->data = nullptr;
        XDestroyImage(img);
        // Once this returns the server has handled the drawing, so a tick that follows can find
        // the new contents.
        XSync(d_, False);
    }

  private:
    Display* d_;
    Window win_;
    int w_, h_, bar_;
};

// Each test gets a fresh state and its own X connection, but creates `layers` itself, so that it
// can open windows or install a camera backend beforehand.
class WindowCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto display = platform::system::testing::TestXServer::display();
        ASSERT_TRUE(display) << display.error();
        // The server may refuse a connection for a moment while the previous test's close and
        // its capture threads' connections are still being torn down.
        for (int i = 0; !(d = XOpenDisplay(nullptr)) && i < 50; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A failed assertion here skips the test body but not TearDown, which is why TearDown
        // checks `d` before closing it.
        ASSERT_NE(d, nullptr) << *display;
        state = SharedState::create();
        state->session.session_active = true;
    }
    void TearDown() override {
        // The order matters: captures stop before their windows disappear, and the windows need
        // the connection for their own destruction, so it closes last.
        layers.reset();
        windows.clear();
        if (d) XCloseDisplay(d);
    }
    TestWindow& open(const std::string& title, int w, int h, int bar) {
        // Held by pointer so that the returned reference stays valid when a later open() makes the
        // vector grow.
        windows.push_back(std::make_unique<TestWindow>(d, title, w, h, bar));
        return *windows.back();
    }
    void select(CaptureSource s) {
        *state->capture.capture_source.lock() = std::move(s);
        // Raised after the new value is in place and its lock released. A tick that sees the flag
        // thus finds the new selection, and need not wait for the next periodic reconciliation.
        state->capture.capture_source_changed = true;
    }
    std::optional<base::VideoFrame> frame(const std::string& name = "WGC monitor 0") {
        auto frames = state->compose.layer_frames.lock();
        auto it = frames->find(name);
        if (it == frames->end()) return std::nullopt;
        // Returns a copy, so the lock is not held while a test looks at the pixels and a later
        // tick can replace the stored picture freely.
        return it->second;
    }
    // Ticks (repainting the windows) until `done` holds or 15 s passed (busy machines are slow).
    template <class F>
    bool tick_until(F done) {
        // 750 rounds of 20 ms make up the 15 s; the time spent in the ticks comes on top. `done`
        // is checked after a tick, so at least one tick has run when this returns true.
        for (int i = 0; i < 750; ++i) {
            // Window pictures arrive when the contents change, so an untouched window might
            // deliver nothing more to wait for.
            for (auto& w : windows) w->paint();
            layers->tick(false, false);
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::optional<LayerState> layer(const std::string& name = "WGC monitor 0") {
        auto l = state->layers.lock();
        for (const auto& x : *l)
            if (x.name == name) return x;
        return std::nullopt;
    }

    Display* d = nullptr;
    std::shared_ptr<SharedState> state;
    std::vector<std::unique_ptr<TestWindow>> windows;
    std::unique_ptr<CaptureLayers> layers;
};

TEST_F(WindowCapture, WindowByTitleBecomesALayerWithItsPixelsTrimAndResize) {
    base::log::Capture logs;
    auto& win = open("Mirun Test Pattern", 320, 240, 30);
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    // Written in lower case on purpose: the window is titled "Mirun Test Pattern", so the match
    // has to ignore case.
    select(SourceWindow{"mirun test pattern"});
    ASSERT_TRUE(tick_until([&] { return frame().has_value(); }));
    auto f = *frame();
    ASSERT_EQ(f.width, 320u);
    ASSERT_EQ(f.height, 240u);
    // Rows 29 and 30 straddle the edge of the bar, and the others include the first and last row.
    // Together with the columns at both ends this exposes a shifted picture or a wrong stride.
    for (uint32_t y : {0u, 29u, 30u, 100u, 239u})
        for (uint32_t x : {0u, 77u, 319u}) {
            // Four bytes per pixel in B, G, R, A order: x=77, y=30 lies at (30 * 320 + 77) * 4 =
            // 38708. The expected colour there is 0xE79680, from 77 * 3 = 0xE7 and 30 * 5 = 0x96.
            const uint8_t* p = &f.data[(size_t{y} * 320 + x) * 4];
            uint32_t want = y < 30 ? kBar : pattern(x, y);
            EXPECT_EQ(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0], want) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
    auto l = layer();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->kind, LayerKind::selected_source);
    EXPECT_FLOAT_EQ(l->corner_mask, 0.05f);
    // Trims are fractions of the picture's height, not pixels: a 30-pixel bar in 240 rows gives
    // 0.125.
    EXPECT_FLOAT_EQ(l->trim[0], 30.0f / 240.0f);
    EXPECT_FLOAT_EQ(l->base_trim_top, 30.0f / 240.0f);
    EXPECT_FALSE(state->capture.trim_manual_request.load());
    EXPECT_TRUE(logs.contains("layer added: selected window title=mirun test pattern"));
    EXPECT_TRUE(logs.contains("auto title-bar trim detected px=30"));

    // A resize: one tick without a picture, then pictures at the new size.
    win.resize(400, 300);
    // This tick notices the new size and logs it, while the layer goes on showing the old 320-wide
    // picture instead of going blank.
    layers->tick(false, false);
    EXPECT_EQ(frame()->width, 320u);
    EXPECT_TRUE(logs.contains("WGC サイズ変更 from=(320, 240) to=(400, 300)"));
    win.paint();
    layers->tick(false, false);
    EXPECT_EQ(frame()->width, 400u);
    EXPECT_EQ(frame()->height, 300u);

    // Deselecting drops the layer, its picture and the capture.
    select(SourceNone{});
    // One tick is enough, since select() raised the changed flag.
    layers->tick(false, false);
    EXPECT_FALSE(layer());
    EXPECT_FALSE(frame());
    EXPECT_FALSE(layers->has_slot("WGC monitor 0"));
}

TEST_F(WindowCapture, AShortTitleBarAsksForAManualTrimOnce) {
    open("Short Bar", 200, 150, 12);
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    select(SourceWindow{"Short Bar"});
    ASSERT_TRUE(tick_until([&] { return frame().has_value(); }));
    // exchange() clears the request as it reads it, so a repeated request in the next five ticks
    // would show up in the load() after them.
    EXPECT_TRUE(state->capture.trim_manual_request.exchange(false));
    for (int i = 0; i < 5; ++i) layers->tick(false, false);
    EXPECT_FALSE(state->capture.trim_manual_request.load());
    EXPECT_FLOAT_EQ(layer()->trim[0], 0.0f);
}

TEST_F(WindowCapture, TheExactTitleWinsOverAWindowThatContainsIt) {
    open("Notepad", 160, 120, 20);
    open("Untitled - Notepad", 240, 180, 20);  // opened last: in front, first in the list
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    select(SourceWindow{"Notepad"});
    ASSERT_TRUE(tick_until([&] { return frame().has_value(); }));
    // The widths tell the windows apart: 160 is the exact title, 240 the one that merely contains
    // it and would win by list order.
    EXPECT_EQ(frame()->width, 160u);
}

TEST_F(WindowCapture, MonitorsByIndexAndTheOutOfRangeText) {
    base::log::Capture logs;
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    select(SourceMonitor{5});
    ASSERT_TRUE(tick_until([&] { return logs.contains("selected monitor open failed: monitor 5 が無い"); }));
    EXPECT_FALSE(layer());
    // Selecting a valid index after the failed one also shows that a failed open does not block
    // the next.
    select(SourceMonitor{0});
    ASSERT_TRUE(tick_until([&] { return frame().has_value(); }));
    Screen* s = DefaultScreenOfDisplay(d);
    EXPECT_EQ(frame()->width, uint32_t(WidthOfScreen(s)));
    EXPECT_TRUE(logs.contains("layer added: selected monitor 0"));
}

// The pointer over a captured window or monitor is drawn into its pictures while the cursor is
// shown, and left out once it is hidden.
TEST_F(WindowCapture, ThePointerIsDrawnIntoWindowAndMonitorPicturesUntilHidden) {
    base::log::Capture logs;
    open("Pointer Window", 320, 240, 20);  // at 10, 10 on the desktop
    const int px = 150, py = 120;          // the pointer, in the window
    // The destination is in root coordinates, so the window's offset of 10 is added: the pointer
    // lands at 160, 130 on the desktop.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 10 + px, 10 + py);
    XSync(d, False);
    // Pixels around the pointer that differ from what the window or the desktop shows there.
    auto marked = [&](const base::VideoFrame& f, int cx, int cy, auto expected) {
        int n = 0;
        // A 32 by 32 box that reaches further right and down, where an arrow extends from its hot
        // spot.
        for (int y = cy - 8; y < cy + 24; ++y)
            for (int x = cx - 8; x < cx + 24; ++x) {
                if (x < 0 || y < 0 || x >= int(f.width) || y >= int(f.height)) continue;
                const uint8_t* p = &f.data[(size_t(y) * f.width + x) * 4];
                // The comparison adds 0 or 1 and leaves the fourth byte out.
                n += (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]) != expected(x, y);
            }
        return n;
    };
    const auto window_px = [](int x, int y) { return pattern(uint32_t(x), uint32_t(y)); };
    for (int pass = 0; pass < 2; ++pass) {
        const bool monitor = pass == 1;
        // The first pass ends with the cursor hidden, so the second must show it again before its
        // captures start.
        state->capture.capture_cursor_hidden = false;
        layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
        select(monitor ? CaptureSource{SourceMonitor{0}} : CaptureSource{SourceWindow{"Pointer Window"}});
        // A window picture starts at the window's corner and a monitor picture at the desktop's,
        // so the pointer is at 150, 120 in one and 160, 130 in the other.
        const int cx = monitor ? 10 + px : px, cy = monitor ? 10 + py : py;
        // What the picture holds there without the pointer.
        std::function<uint32_t(int, int)> expected = window_px;
        if (monitor) {
            // The desktop without the pointer, read straight from the server.
            XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, 400, 300, AllPlanes, ZPixmap);
            ASSERT_TRUE(img);
            std::vector<uint32_t> desk(400 * 300);
            for (int y = 0; y < 300; ++y)
                for (int x = 0; x < 400; ++x) desk[size_t(y) * 400 + x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
            XDestroyImage(img);
            // Captured by value, because `desk` goes out of scope at the end of this block while
            // `expected` is used after it.
            expected = [desk](int x, int y) { return desk[size_t(y) * 400 + x]; };
        }
        ASSERT_TRUE(tick_until([&] { return frame() && marked(*frame(), cx, cy, expected) > 20; }))
            << (monitor ? "monitor" : "window") << ": no pointer drawn";
        state->capture.capture_cursor_hidden = true;
        state->capture.capture_cursor_changed = true;
        ASSERT_TRUE(tick_until([&] { return frame() && marked(*frame(), cx, cy, expected) == 0; }))
            << (monitor ? "monitor" : "window") << ": the pointer stays after hiding";
        EXPECT_TRUE(logs.contains("キャプチャのカーソル表示を更新 show=false ok=true"));
        // Both passes share one state. Dropping the layer here removes its picture, so the next
        // pass cannot mistake it for its own.
        select(SourceNone{});
        layers->tick(false, false);
    }
    EXPECT_FALSE(logs.contains("SetIsCursorCaptureEnabled 失敗"));
    // Out of the way of the other tests' windows.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1900, 1060);
    XSync(d, False);
}

TEST_F(WindowCapture, GameScreenGoesToTheBottomAndTrimsItsOwnFlag) {
    open("Game Window", 300, 200, 40);
    open("Avatar Window", 200, 200, 30);
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    select(SourceWindow{"Avatar Window"});
    // The selected source is up before the game screen is asked for, so the game screen's place at
    // index 0 cannot come from the order of arrival.
    ASSERT_TRUE(tick_until([&] { return frame().has_value(); }));
    *state->capture.game_source.lock() = SourceWindow{"Game Window"};
    state->capture.game_source_changed = true;
    ASSERT_TRUE(tick_until([&] { return frame("game screen").has_value(); }));
    auto list = state->layers.snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "game screen");
    EXPECT_EQ(list[0].kind, LayerKind::game_screen);
    EXPECT_FLOAT_EQ(list[0].corner_mask, 0.0f);
    EXPECT_FLOAT_EQ(list[0].trim[0], 40.0f / 200.0f);
    EXPECT_EQ(frame("game screen")->width, 300u);
}

// A camera that hands out one picture whose fourth byte is garbage.
class StillCamera : public CameraCapture {
  public:
    std::optional<base::VideoFrame> take_frame() override {
        return base::VideoFrame{std::vector<uint8_t>(8 * 8 * 4, 7), 8, 8, base::kFormatBgra};
    }
};

TEST_F(WindowCapture, CameraOpensOffTheCompositorThreadAndAStuckOpenNeverStallsATick) {
    base::log::Capture logs;
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    // An empty backend has no function to open a camera with, which has to end as a logged failure
    // rather than a call through an empty function.
    set_camera_backend({});
    select(SourceCamera{0});
    ASSERT_TRUE(tick_until(
        [&] { return logs.contains("selected camera open failed: camera capture is not available"); }));

    // The backend below holds these locals by reference, so the open must be released and finished
    // before the test returns.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> opens{0};
    set_camera_backend({[&](uint32_t, bool) -> std::expected<std::unique_ptr<CameraCapture>, std::string> {
                            ++opens;
                            std::unique_lock lock(mu);
                            cv.wait(lock, [&] { return release; });  // a device that never answers
                            return std::make_unique<StillCamera>();
                        },
                        {}});
    select(SourceCamera{1});
    layers->tick(false, false);
    // Waits up to 5 s for the open to begin on its own thread; otherwise the timed ticks could run
    // before anything was stuck.
    for (int i = 0; i < 500 && opens.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        layers->tick(false, false);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // liveness: the tick never waits for the open
        // With the change flag cleared, the reconciliation after the pause is due to elapsed time
        // alone. It must recognise the open still under way instead of starting a second one.
        if (i == 10)
            state->capture.capture_source_changed = false, std::this_thread::sleep_for(2100ms);  // a reconciliation
    }
    EXPECT_EQ(opens.load(), 1);  // one open in flight, not one per reconciliation
    EXPECT_FALSE(layer());
    {
        // Set under the mutex so that the waiting thread cannot check the flag, miss the
        // notification and then sleep for good.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(tick_until([&] { return frame().has_value(); }));
    EXPECT_EQ(frame()->data[3], 255);  // the undefined fourth byte is made opaque on intake
    EXPECT_EQ(frame()->data[0], 7);
    EXPECT_FLOAT_EQ(layer()->corner_mask, 0.0f);
    layers.reset();
    set_camera_backend({});
}

// A cut-out whose model failed, switched off while a pass is inside its worker: the failure that
// pass notes afterwards must not outlive the cut-out, or the state says "failed" with it off.
TEST_F(WindowCapture, ACutoutFailureNotedAsItIsSwitchedOffDoesNotOutliveIt) {
    // Shared between the test and the worker, so that it stays alive for whichever lets go of it
    // last.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        std::atomic<bool> inside{false};
        bool open = false;
    };
    class FailedCutout : public CutoutWorker {
      public:
        explicit FailedCutout(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
        // Holds the calling tick inside the worker until the test opens the gate. The wait
        // releases the mutex, which lets the test change the state meanwhile.
        std::optional<CutoutResult> exchange(base::VideoFrame frame) override {
            std::unique_lock l(gate_->mu);
            gate_->inside = true;
            gate_->cv.notify_all();
            gate_->cv.wait(l, [&] { return gate_->open; });
            return CutoutResult{std::move(frame), false};
        }
        std::optional<std::string> error() const override { return "model: broken"; }

      private:
        std::shared_ptr<Gate> gate_;
    };
    auto gate = std::make_shared<Gate>();
    set_camera_backend({[](uint32_t, bool) -> std::expected<std::unique_ptr<CameraCapture>, std::string> {
                            return std::make_unique<StillCamera>();
                        },
                        [gate]() -> std::expected<std::unique_ptr<CutoutWorker>, std::string> {
                            return std::make_unique<FailedCutout>(gate);
                        }});
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    state->capture.camera_cutout = true;
    select(SourceCamera{0});
    // The tick that reaches the worker blocks there, so it runs on its own thread and leaves this
    // one free to switch the cut-out off.
    std::thread pass([&] {
        for (int i = 0; i < 750 && !gate->inside; ++i) {
            layers->tick(false, false);
            if (!gate->inside) std::this_thread::sleep_for(20ms);
        }
    });
    {
        std::unique_lock l(gate->mu);
        // An EXPECT, not an ASSERT: returning early would leave the gate shut and destroy a thread
        // that is still joinable, which ends the process.
        EXPECT_TRUE(gate->cv.wait_for(l, 20s, [&] { return gate->inside.load(); }))
            << "no pass reached the cut-out";
        // What switching the cut-out off does, while the pass is in the worker.
        state->capture.camera_cutout = false;
        state->capture.camera_cutout_failed = false;
        gate->open = true;
    }
    gate->cv.notify_all();
    // Joined before ticking again, so that ticks never overlap.
    pass.join();
    for (int i = 0; i < 3; ++i) layers->tick(false, false);
    EXPECT_FALSE(state->capture.camera_cutout_failed.load());
    layers.reset();
    set_camera_backend({});
}

TEST_F(WindowCapture, CameraAndWindowFramesReachTheSessionReportUnderTheirSourceLabels) {
    diag_reset();
    const auto start = DiagClock::now();
    // Made-up tick times, this one and another 2 s later, give the report a fixed span however
    // long the captures take to open.
    diag_record_tick_at(start, 1, 33, 33.3f);
    open("Game Window", 300, 200, 0);
    set_camera_backend({[](uint32_t, bool) -> std::expected<std::unique_ptr<CameraCapture>, std::string> {
                            return std::make_unique<StillCamera>();
                        },
                        {}});
    layers = std::make_unique<CaptureLayers>(state, KeyDetectFn{});
    select(SourceCamera{0});
    *state->capture.game_source.lock() = SourceWindow{"Game Window"};
    state->capture.game_source_changed = true;
    ASSERT_TRUE(tick_until([&] { return frame().has_value() && frame("game screen").has_value(); }));
    diag_record_tick_at(start + std::chrono::seconds(2), 1, 33, 33.3f);
    auto line = diag_performance_section(**diag_stats().lock(), {}, {}).at(2);
    EXPECT_NE(line.find("カメラ 平均"), std::string::npos) << line;
    EXPECT_NE(line.find("fps 8x8"), std::string::npos) << line;
    EXPECT_NE(line.find("ゲーム画面 平均"), std::string::npos) << line;
    EXPECT_NE(line.find("fps 300x200"), std::string::npos) << line;

    // The same layer showing a window is counted under the window's label from then on.
    open("Chosen Window", 320, 240, 0);
    select(SourceWindow{"Chosen Window"});
    // The camera's 8-pixel-wide picture may still be in place under the same layer name, so the
    // width has to be checked as well.
    ASSERT_TRUE(tick_until([&] { return frame().has_value() && frame()->width == 320; }));
    line = diag_performance_section(**diag_stats().lock(), {}, {}).at(2);
    EXPECT_NE(line.find("ウィンドウ/画面 平均"), std::string::npos) << line;
    EXPECT_NE(line.find("fps 320x240（WGCは画面が変わらないと来ない）"), std::string::npos) << line;
    EXPECT_EQ(line.find("カメラ"), std::string::npos) << line;
    // Captures go before the backend and the statistics are reset, which leaves nothing of this
    // test for the next one.
    layers.reset();
    set_camera_backend({});
    diag_reset();
}

}  // namespace
}  // namespace mirun::app::sources
