// The stream view and the overlay on an X server of the test's own, fed by the compositor loop on
// the path this machine composes on by default, and the view on the other path too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/compose/compositor.hpp"
#include "app/compose/gpu_path.hpp"
#include "app/compose/image_layers.hpp"
#include "app/compose/premultiply.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "platform/shared_memory/test_namespace.hpp"
#include "platform/system/test_x_server.hpp"
#include "render/gpu_compositor.hpp"

// Last: Xlib defines short macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

TEST(StreamViewPlacement, LetterboxAndPageRectangle) {
    struct Case {
        StreamViewRect page;
        uint32_t cw, ch;
        std::optional<ViewRect> want;
    } cases[] = {
        {{}, 1000, 800, ViewRect{0, 119, 1000, 562}},
        {{}, 2000, 720, ViewRect{360, 0, 1280, 720}},
        {{true, 10, 20, 300, 200}, 1000, 800, ViewRect{10, 20, 300, 200}},
        {{true, 10, 20, 0, 200}, 1000, 800, ViewRect{0, 119, 1000, 562}},  // width 0: not set
        {{}, 0, 800, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stream_view_placement(c.page, c.cw, c.ch, 1280, 720), c.want) << c.cw;
}

// One pixel of an X image as B, G, R, A bytes.
std::array<uint8_t, 4> pixel(XImage* img, int x, int y) {
    unsigned long p = XGetPixel(img, x, y);
    return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)};
}

// Left half red, right half blue, over a transparent canvas.
void push_two_colour_layer(SharedState& state) {
    std::vector<uint8_t> px(16 * 8 * 4);
    for (size_t i = 0; i < 16 * 8; ++i) {
        bool left = i % 16 < 8;
        px[i * 4 + 0] = left ? 220 : 20, px[i * 4 + 1] = 30, px[i * 4 + 2] = left ? 20 : 220, px[i * 4 + 3] = 255;
    }
    push_image_layer(state, px, 16, 8);
}

// What the loop's views show: its canvas, premultiplied, from whichever path composed it.
std::vector<uint8_t> shown_canvas(CompositorLoop& loop) {
    if (loop.gpu()) {
        auto frame = loop.gpu()->compositor().readback_vcam_frame();
        return frame ? frame->data : std::vector<uint8_t>{};
    }
    std::vector<uint8_t> out(loop.canvas().size());
    premultiply_pixels(loop.canvas().data(), out.data(), out.size() / 4, false);
    return out;
}

// Left and right presses at a point of the screen, then a middle one, each released.
void press_buttons(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    for (unsigned button : {1u, 3u, 2u}) {
        XTestFakeButtonEvent(dpy, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
    XSync(dpy, False);
}

bool window_gone(Display* dpy, Window w) {
    for (int i = 0; i < 500; ++i) {
        XWindowAttributes wa;
        auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        bool gone = !XGetWindowAttributes(dpy, w, &wa);
        XSync(dpy, False);
        XSetErrorHandler(old);
        if (gone) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A window the window manager lists and window capture offers: a top-level window of class
// "MirunNativeView" with its title, managed (not override-redirect), and owned by `owner`.
void expect_owned_top_level(Display* dpy, Window w, Window owner, const char* title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(dpy, w, &root, &parent, &children, &n));
    if (children) XFree(children);
    EXPECT_EQ(parent, root) << title;
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(dpy, w, &hint)) << title;
    EXPECT_STREQ(hint.res_name, "MirunNativeView");
    EXPECT_STREQ(hint.res_class, "MirunNativeView");
    XFree(hint.res_name);
    XFree(hint.res_class);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(dpy, w, &name));
    EXPECT_STREQ(name, title);
    XFree(name);
    Window transient_for = 0;
    EXPECT_TRUE(XGetTransientForHint(dpy, w, &transient_for));
    EXPECT_EQ(transient_for, owner) << title;
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
    EXPECT_FALSE(a.override_redirect) << title << ": stacked above every other window";
}

class StreamView : public ::testing::Test {
protected:
    void SetUp() override {
        auto display = platform::system::testing::TestXServer::display();
        ASSERT_TRUE(display) << display.error();
        platform::native_view::init_x_threads();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        XSetWindowAttributes a{};
        a.background_pixel = 0x404040;
        a.override_redirect = True;
        main = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1000, 800, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
        XMapRaised(dpy, main);
        XSync(dpy, False);
        state = SharedState::create();
        state->compose.main_window_handle = main;
        *state->compose.output_fps.lock() = 30;
    }
    void TearDown() override {
        base::env::unset_value("MIRUN_GPU");
        base::env::unset_value("MIRUN_GPU_SOFTWARE");
        base::env::unset_value("MIRUN_STREAM_OVERLAY");
        if (dpy) {
            XDestroyWindow(dpy, main);
            XCloseDisplay(dpy);
        }
    }
    template <class F>
    bool ticks_until(CompositorLoop& loop, F done) {
        for (int i = 0; i < 300; ++i) {
            loop.tick();
            XSync(dpy, False);
            if (done()) return true;
        }
        return false;
    }
    // One path's view: opened over the stage, its pixels the canvas, presses counted, following
    // the main window, closed on leaving.
    void view_round(CompositorLoop& loop) {
        push_two_colour_layer(*state);
        state->session.session_active = true;
        loop.tick();
        EXPECT_FALSE(state->compose.stream_view_open.load());
        auto hit_before = state->compose.hit_mask.snapshot();

        base::log::Capture logs;
        state->compose.stream_mode = true;
        auto& views = loop.stream_views();
        ASSERT_TRUE(ticks_until(loop, [&] { return views.view && views.view->drawn() > 0; }));
        EXPECT_TRUE(state->compose.stream_view_open.load());
        EXPECT_TRUE(logs.contains("stream view: opened w=1280 h=720"));
        Window view = views.view->window();
        Window root;
        int x, y;
        unsigned w, h, border, depth;
        ASSERT_TRUE(XGetGeometry(dpy, view, &root, &x, &y, &w, &h, &border, &depth));
        EXPECT_EQ((std::array<int, 4>{x, y, int(w), int(h)}), (std::array<int, 4>{0, 119, 1000, 562}));
        expect_owned_top_level(dpy, view, main, "Mirun Stream View");

        // The view's pixels are the canvas, stretched to the view.
        const auto canvas = shown_canvas(loop);
        ASSERT_EQ(canvas.size(), size_t{1280} * 720 * 4);
        XImage* shot = XGetImage(dpy, view, 0, 0, w, h, AllPlanes, ZPixmap);
        ASSERT_NE(shot, nullptr);
        size_t off = 0, n = 0, lit = 0;
        for (unsigned yy = 0; yy < h; yy += 7) {
            for (unsigned xx = 0; xx < w; xx += 7, ++n) {
                size_t sx = (size_t{xx} * 2 + 1) * 1280 / (w * 2), sy = (size_t{yy} * 2 + 1) * 720 / (h * 2);
                const uint8_t* c = &canvas[(sy * 1280 + sx) * 4];
                auto p = pixel(shot, int(xx), int(yy));
                lit += c[3] == 255;
                for (int k = 0; k < 3; ++k)
                    if (std::abs(int(p[k]) - int(c[k])) > 2) {
                        ++off;
                        break;
                    }
            }
        }
        XDestroyImage(shot);
        EXPECT_GT(lit * 10, n);  // the layer covers a good part of the view
        EXPECT_LT(off * 100, n) << off << " of " << n << " samples differ";

        // Nobody edits the stage meanwhile: the hit mask stays as it was.
        state->layers.lock()->front().rect = {0.0f, 0.0f, 0.1f, 0.1f};
        loop.tick();
        EXPECT_EQ(state->compose.hit_mask.snapshot(), hit_before);

        press_buttons(dpy, 500, 119 + 281);
        EXPECT_TRUE(ticks_until(loop, [&] { return state->compose.stream_view_clicks.load() >= 2; }));
        for (int i = 0; i < 5; ++i) loop.tick();
        EXPECT_EQ(state->compose.stream_view_clicks.load(), 2u);

        // A window of its own follows the main window when that moves.
        XMoveWindow(dpy, main, 40, 30);
        XSync(dpy, False);
        EXPECT_TRUE(ticks_until(loop, [&] {
            Window r;
            int vx, vy;
            unsigned vw, vh, vb, vd;
            return XGetGeometry(dpy, view, &r, &vx, &vy, &vw, &vh, &vb, &vd) && vx == 40 && vy == 30 + 119;
        }));

        state->session.session_active = false;
        loop.tick();
        EXPECT_FALSE(views.view);
        EXPECT_FALSE(state->compose.stream_view_open.load());
        EXPECT_FALSE(state->compose.stream_mode.load());
        EXPECT_TRUE(logs.contains("stream view: closed"));
        EXPECT_TRUE(window_gone(dpy, view));  // closed on its own thread
    }

    platform::shm::TestNamespace ns;
    Display* dpy = nullptr;
    Window main = 0;
    std::shared_ptr<SharedState> state;
};

// With the overlay switched off, so the view's own pixels are on the screen: first on the default
// path, then on the other one.
TEST_F(StreamView, ViewOpensOverTheStageShowsTheCanvasCountsPressesAndClosesOnLeaving) {
    base::env::set_value("MIRUN_STREAM_OVERLAY", "0");
    bool default_on_gpu = false;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) base::env::set_value(default_on_gpu ? "MIRUN_GPU" : "MIRUN_GPU_SOFTWARE", default_on_gpu ? "0" : "1");
        CompositorLoop loop(state, nullptr);
        if (round == 0) default_on_gpu = loop.gpu() != nullptr;
        SCOPED_TRACE(loop.gpu() ? "gpu" : "cpu");
        ASSERT_EQ(loop.gpu() != nullptr, round == 0 ? default_on_gpu : !default_on_gpu);
        view_round(loop);
        XMoveWindow(dpy, main, 0, 0);
        XSync(dpy, False);
        state = SharedState::create();
        state->compose.main_window_handle = main;
        *state->compose.output_fps.lock() = 30;
    }
}

TEST_F(StreamView, OverlayShowsTheCanvasLetsClicksThroughAndIsTransparentWithoutTheView) {
    // This test stands in for the compositing manager the overlay needs.
    Window cm = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False), cm, CurrentTime);
    XSync(dpy, False);
    CompositorLoop loop(state, nullptr);
    push_two_colour_layer(*state);
    state->session.session_active = true;
    state->compose.stream_mode = true;
    auto& views = loop.stream_views();
    ASSERT_TRUE(ticks_until(loop, [&] {
        return views.view && views.view->drawn() > 0 && views.overlay && views.overlay->drawn() > 1;
    }));
    EXPECT_GT(state->compose.stream_overlay_presents.load(), 0u);
    Window overlay = views.overlay->window();
    XWindowAttributes oa{};
    ASSERT_TRUE(XGetWindowAttributes(dpy, overlay, &oa));
    EXPECT_EQ(oa.depth, 32);
    expect_owned_top_level(dpy, overlay, main, "Mirun Stream Mode");
    EXPECT_EQ((std::array<int, 4>{oa.x, oa.y, oa.width, oa.height}), (std::array<int, 4>{0, 119, 1000, 562}));
    const auto canvas = shown_canvas(loop);
    ASSERT_EQ(canvas.size(), size_t{1280} * 720 * 4);
    auto alpha_at = [&](int x, int y) {
        XImage* img = XGetImage(dpy, overlay, x, y, 1, 1, AllPlanes, ZPixmap);
        auto a = pixel(img, 0, 0)[3];
        XDestroyImage(img);
        return a;
    };
    // Where the canvas is transparent the overlay is too; where a layer is, it is opaque.
    EXPECT_EQ(alpha_at(2, 2), 0);
    size_t cx = 0, cy = 0;
    for (size_t i = 0; i < canvas.size(); i += 4)
        if (canvas[i + 3] == 255) {
            cx = (i / 4) % 1280, cy = (i / 4) / 1280;
            break;
        }
    EXPECT_EQ(alpha_at(int((cx + 4) * 1000 / 1280), int((cy + 4) * 562 / 720)), 255);

    // Presses on the overlay reach the view beneath.
    press_buttons(dpy, 500, 119 + 281);
    EXPECT_TRUE(ticks_until(loop, [&] { return state->compose.stream_view_clicks.load() >= 2; }));

    state->session.session_active = false;
    loop.tick();
    EXPECT_FALSE(views.view);
    ASSERT_TRUE(views.overlay);  // never closed
    std::this_thread::sleep_for(200ms);
    XImage* clear = XGetImage(dpy, overlay, 0, 0, unsigned(oa.width), unsigned(oa.height), AllPlanes, ZPixmap);
    ASSERT_NE(clear, nullptr);
    bool transparent = true;
    for (int yy = 0; yy < oa.height && transparent; yy += 5)
        for (int xx = 0; xx < oa.width && transparent; xx += 5) transparent = pixel(clear, xx, yy)[3] == 0;
    XDestroyImage(clear);
    EXPECT_TRUE(transparent);
}

TEST_F(StreamView, WithoutACompositingManagerTheOverlayFailsOnceAndTheViewStillOpens) {
    base::log::Capture logs;
    CompositorLoop loop(state, nullptr);
    state->session.session_active = true;
    state->compose.stream_mode = true;
    auto& views = loop.stream_views();
    ASSERT_TRUE(ticks_until(loop, [&] { return views.view && views.view->drawn() > 0 && views.overlay_failed; }));
    for (int i = 0; i < 5; ++i) loop.tick();
    EXPECT_EQ(logs.count("stream overlay: open failed: overlay: no compositing manager runs"), 1u);
    EXPECT_EQ(logs.count("stream overlay: opened"), 1u);
    EXPECT_FALSE(views.overlay);
}

}  // namespace
}  // namespace mirun::app
