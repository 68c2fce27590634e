// The X11 back end: windows from the stacking list (or the root's children when no window
// manager runs), titles from _NET_WM_NAME or WM_NAME, monitors from RandR, pictures through the
// composite extension's window pixmap (so a covered window still shows itself) read with MIT-SHM.
// The server's pictures never hold the mouse pointer: it is drawn in from XFixes' cursor image.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/window_capture/window_capture.hpp"

namespace mirun::platform::window_capture {
namespace {

// X errors arrive through one process-wide handler; ours is installed only around our own calls,
// and a window that vanished mid-call becomes a failed call instead of ending the process.
std::recursive_mutex g_trap_mu;
thread_local int t_error = 0;
// Counts the traps open on this thread. Only the outermost one clears t_error, so opening an inner
// trap does not wipe out an error that the outer one has yet to look at.
thread_local int t_depth = 0;
// Xlib ignores the returned value; what matters is that the handler returns, because the default
// one ends the process. A later error overwrites an earlier one, so t_error tells that something
// failed, not how often.
int record_error(Display*, XErrorEvent* e) {
    t_error = e->error_code;
    return 0;
}
// Lives on the stack around a group of X calls. The mutex is held for the whole lifetime, because
// the handler is process-wide and two threads swapping it would restore each other's. It is
// recursive so that one thread may nest traps, which then unwind in reverse order.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* d) : lock_(g_trap_mu), d_(d) {
        if (t_depth++ == 0) t_error = 0;
        old_ = XSetErrorHandler(record_error);
    }
    ~ErrorTrap() {
        // Requests are buffered and their errors arrive later. Without this round trip, an error
        // of the last call would reach the handler that is restored on the next line.
        XSync(d_, False);
        XSetErrorHandler(old_);
        --t_depth;
    }
    // Waits for the server's answers; true when none of them was an error.
    bool ok() {
        XSync(d_, False);
        return t_error == 0;
    }
    // Forgets a failure so that a second attempt in the same scope is judged on its own. The sync
    // comes first, to collect errors of the first attempt that are still on their way.
    void reset() {
        XSync(d_, False);
        t_error = 0;
    }

  private:
    std::lock_guard<std::recursive_mutex> lock_;
    Display* d_;
    int (*old_)(Display*, XErrorEvent*) = nullptr;
};

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A null name makes Xlib take the display from the DISPLAY environment variable. Each call opens a
// new connection, which closes with the returned pointer.
std::expected<DisplayPtr, std::string> open_display() {
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return std::unexpected(std::string("no X display"));
    return d;
}

std::optional<std::string> utf8_property(Display* d, Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts units of four bytes, so at most 4096 bytes of text are read.
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    // When the property is missing or has another type, the call itself still succeeds, so type
    // and format are checked here. With format 8 the items are bytes, and n is the length of the
    // text.
    if (data && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
}

// Prefers the UTF-8 name and falls back to WM_NAME, converted from its own encoding, when the
// first is missing or empty. A window with neither gives an empty string, which titled takes as
// "no title".
std::string window_title(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (auto t = utf8_property(d, w, net_name, utf8); t && !t->empty()) return *t;
    XTextProperty prop{};
    std::string out;
    if (XGetWMName(d, w, &prop) && prop.value) {
        char** list = nullptr;
        int count = 0;
        // Negative results are errors, while a positive one counts characters that could not be
        // converted. Comparing with >= therefore keeps a title that is only partly convertible.
        if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
            if (count > 0 && list[0]) out = list[0];
            XFreeStringList(list);
        }
        XFree(prop.value);
    }
    return out;
}

std::vector<Window> stacking_front_first(Display* d) {
    Window root = DefaultRootWindow(d);
    std::vector<Window> out;
    // True means "do not create the atom": None then shows that no client has ever used this name,
    // and the property read is skipped.
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", True);
    if (list != None) {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, list, 0, 4096, False, XA_WINDOW, &actual, &format, &n, &after,
                               &data) == Success &&
            data && format == 32) {
            // Xlib hands out items of format 32 as unsigned long, eight bytes each on 64-bit
            // Linux. Reading them as 32-bit integers would mix window ids with zeros.
            auto* w = reinterpret_cast<unsigned long*>(data);
            out.assign(w, w + n);
        }
        if (data) XFree(data);
    }
    if (out.empty()) {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
            out.assign(children, children + n);
            XFree(children);
        }
    }
    // Both the stacking list and XQueryTree run from the bottom window to the top one, so a single
    // reversal serves either source.
    std::reverse(out.begin(), out.end());
    return out;
}

bool viewable(Display* d, Window w) {
    XWindowAttributes a{};
    // IsViewable requires the window and all its ancestors to be mapped; a mapped window inside an
    // unmapped parent does not count.
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// A window manager's frame carries no title: its client one level down does.
std::optional<WindowCandidate> titled(Display* d, Window w) {
    if (std::string t = window_title(d, w); !t.empty()) return WindowCandidate{std::move(t), w};
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::optional<WindowCandidate> out;
    if (XQueryTree(d, w, &r, &parent, &children, &n) && children) {
        // Children come bottom first, so counting down finds the topmost titled one. The handle
        // returned is then the child's, not the frame's. Testing before the decrement lets the
        // unsigned index reach 0 without wrapping.
        for (unsigned i = n; i-- > 0 && !out;)
            if (std::string t = window_title(d, children[i]); !t.empty())
                out = WindowCandidate{std::move(t), children[i]};
        XFree(children);
    }
    return out;
}

// One MIT-SHM image reused while the size holds; plain XGetImage where shared memory is refused.
class ImageReader {
  public:
    // The query tells only that the server knows the extension. Whether it can attach our memory
    // shows in ensure, which turns shm_ off after a refusal.
    explicit ImageReader(Display* d) : d_(d), shm_(XShmQueryExtension(d)) {}
    ~ImageReader() { release(); }

    // Tries the shared image first and falls back to XGetImage, then copies the rows into a frame
    // of its own. The image is either img_, which stays with the reader, or a fresh one that must
    // be destroyed before returning.
    std::expected<base::VideoFrame, std::string> read(Drawable src, int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) return std::unexpected(std::string("empty picture"));
        XImage* img = nullptr;
        bool shared = false;
        const bool want_shm = shm_ && ensure(w, h);
        {
            ErrorTrap trap(d_);
            if (want_shm) {
                // The region must lie inside the drawable, so a window that shrank since its size
                // was asked makes this fail. The reset below forgets that error, or the XGetImage
                // after it would be thrown away too.
                shared = XShmGetImage(d_, src, img_, x, y, AllPlanes) && trap.ok();
                if (shared)
                    img = img_;
                else
                    trap.reset();
            }
            if (!shared) {
                img = XGetImage(d_, src, x, y, w, h, AllPlanes, ZPixmap);
                if (!trap.ok() && img) {
                    XDestroyImage(img);
                    img = nullptr;
                }
            }
        }
        if (!img) return std::unexpected(std::string("XGetImage failed"));
        base::VideoFrame f;
        f.width = static_cast<uint32_t>(w);
        f.height = static_cast<uint32_t>(h);
        f.format = base::kFormatBgra;
        f.data.resize(f.row_bytes() * f.height);
        // Copied out because the image may be destroyed before the error text below needs the
        // value.
        const int bpp = img->bits_per_pixel;
        const bool ok = bpp == 32;
        if (ok) {
            // 24-bit visuals leave the fourth byte undefined: the picture is opaque.
            for (int row = 0; row < h; ++row) {
                // Rows are located by bytes_per_line, since the server may pad them. The OR sets
                // only the top byte: 0x00112233 becomes 0xFF112233, stored as 33 22 11 FF on a
                // little-endian machine.
                const auto* in =
                    reinterpret_cast<const uint32_t*>(img->data + size_t(row) * img->bytes_per_line);
                auto* out = reinterpret_cast<uint32_t*>(f.data.data() + size_t(row) * f.row_bytes());
                for (int i = 0; i < w; ++i) out[i] = in[i] | 0xFF000000u;
            }
        }
        if (!shared) XDestroyImage(img);
        if (!ok) return std::unexpected(fmt::format("unsupported pixel size {} bits", bpp));
        return f;
    }

  private:
    // Makes img_ a shared image of exactly w x h. The order is fixed: the image header gives the
    // row length, that sizes the segment, and only a mapped segment can be attached by the server.
    // Every failure after the header exists goes through drop, so no half-built image remains.
    bool ensure(int w, int h) {
        if (img_ && img_->width == w && img_->height == h) return true;
        release();
        Screen* s = DefaultScreenOfDisplay(d_);
        // No pixel memory is passed, so this only works out the layout. At 32 bits, 1920 x 1080
        // gives 7680 bytes a line and a segment of 8294400 bytes.
        img_ = XShmCreateImage(d_, DefaultVisualOfScreen(s), DefaultDepthOfScreen(s), ZPixmap, nullptr,
                               &info_, w, h);
        if (!img_) return false;
        info_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * h, IPC_CREAT | 0600);
        if (info_.shmid < 0) return drop();
        info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        // Marked for removal before the server attaches, which Linux permits while the segment is
        // mapped here. A process that ends early then leaves nothing behind, and after a failed
        // shmat the segment goes at once.
        shmctl(info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) return drop();
        info_.readOnly = False;
        ErrorTrap trap(d_);
        // A refusal, such as from a server on another machine, comes back as an X error, hence the
        // trap. It turns shared memory off for the life of this reader, while a failed shmget or
        // shmat is tried again at the next read.
        attached_ = XShmAttach(d_, &info_) && trap.ok();
        if (!attached_) {
            shm_ = false;
            return drop();
        }
        return true;
    }
    bool drop() {
        release();
        return false;
    }
    // Undoes whatever ensure got done, so it also serves a partly built image: the server detaches
    // only if it had attached, and shmdt skips both null and the -1 of a failed shmat.
    void release() {
        if (!img_) return;
        if (attached_) XShmDetach(d_, &info_);
        if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
        // The pixels were unmapped by shmdt, so the image must not point at them while it is
        // destroyed.
        img_->data = nullptr;
        XDestroyImage(img_);
        img_ = nullptr;
        attached_ = false;
        info_ = {};
    }

    Display* d_;
    bool shm_;
    XImage* img_ = nullptr;
    // The shared image keeps a pointer to this structure, so it must stay in place for as long as
    // img_ exists.
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

// The pointer's current image drawn over a picture whose top-left corner lies at `origin` on the
// desktop. XFixes hands out the image premultiplied, as 32 bits of A R G B in each long.
class CursorPainter {
  public:
    explicit CursorPainter(Display* d) : d_(d) {
        int ev = 0, err = 0;
        available_ = XFixesQueryExtension(d, &ev, &err);
    }
    // Returns whether the wish was met: hiding succeeds in any case, showing fails where XFixes is
    // not available.
    bool set_shown(bool shown) {
        shown_ = shown && available_;
        return shown_ == shown;
    }
    void paint(base::VideoFrame& f, int origin_x, int origin_y) {
        if (!shown_) return;
        XFixesCursorImage* c = nullptr;
        {
            ErrorTrap trap(d_);
            c = XFixesGetCursorImage(d_);
            if (!trap.ok() && c) {
                XFree(c);
                c = nullptr;
            }
        }
        if (!c) return;
        // The image is placed by its hot spot. A pointer at (500, 300) with hot spot (4, 2) over a
        // picture from (400, 200) gives left 96 and top 98.
        const int left = c->x - c->xhot - origin_x, top = c->y - c->yhot - origin_y;
        const int fw = static_cast<int>(f.width), fh = static_cast<int>(f.height);
        // Both loops are clipped to the frame. With left = -3 the columns start at cx = 3, which
        // lands in frame column 0; a pointer wholly outside runs no iteration.
        for (int cy = std::max(0, -top); cy < c->height && top + cy < fh; ++cy) {
            uint8_t* row = f.data.data() + size_t(top + cy) * f.row_bytes();
            for (int cx = std::max(0, -left); cx < c->width && left + cx < fw; ++cx) {
                const auto argb = static_cast<uint32_t>(c->pixels[size_t(cy) * c->width + cx]);
                const uint32_t a = argb >> 24;
                if (a == 0) continue;
                uint8_t* px = row + size_t(left + cx) * 4;
                for (int k = 0; k < 3; ++k) {
                    const uint32_t src = (argb >> (8 * k)) & 0xFF;  // B, G, R
                    // The source is already multiplied by its alpha, so only the picture is
                    // scaled. Source 100 with alpha 128 over 200 gives 100 + 200 x 127 / 255 =
                    // 199. The cap keeps a source brighter than its alpha from wrapping round.
                    px[k] = static_cast<uint8_t>(std::min<uint32_t>(255, src + px[k] * (255 - a) / 255));
                }
            }
        }
        XFree(c);
    }

  private:
    Display* d_;
    bool available_ = false;
    bool shown_ = true;
};

std::optional<Rect> rect_of(Display* d, Window w) {
    ErrorTrap trap(d);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own (0, 0) to the root gives its place on the desktop.
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child) || !trap.ok())
        return std::nullopt;
    return Rect{x, y, x + a.width, y + a.height};
}

class WindowCapture final : public Capture {
  public:
    WindowCapture(DisplayPtr d, Window w) : d_(std::move(d)), w_(w), reader_(d_.get()), cursor_(d_.get()) {
        int ev = 0, err = 0;
        composite_ = XCompositeQueryExtension(d_.get(), &ev, &err);
        if (composite_) {
            ErrorTrap trap(d_.get());
            // A window must be redirected before its pixmap can be named. Automatic mode leaves
            // the server painting it on the screen as before. If this is refused, grab reads the
            // window itself.
            XCompositeRedirectWindow(d_.get(), w_, CompositeRedirectAutomatic);
            composite_ = trap.ok();
        }
    }
    ~WindowCapture() override {
        // The window may be gone already, so errors from the calls below are absorbed. The
        // members, the connection among them, are still alive while this body runs.
        ErrorTrap trap(d_.get());
        if (pixmap_) XFreePixmap(d_.get(), pixmap_);
        if (composite_) XCompositeUnredirectWindow(d_.get(), w_, CompositeRedirectAutomatic);
    }

    std::pair<int32_t, int32_t> content_size() override {
        ErrorTrap trap(d_.get());
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_.get(), w_, &a) || !trap.ok() || a.map_state != IsViewable) return {0, 0};
        return {a.width, a.height};
    }

    std::expected<std::optional<base::VideoFrame>, std::string> grab() override {
        auto [w, h] = content_size();
        if (w <= 0 || h <= 0) return std::optional<base::VideoFrame>{};
        Drawable src = w_;
        if (composite_) {
            // A resize gives the window a new pixmap, and the old name keeps the old picture, so
            // the name is renewed when the size changes. If naming fails, pixmap_ stays 0: this
            // grab reads the window, and the next one tries again.
            if (!pixmap_ || w != pix_w_ || h != pix_h_) {
                ErrorTrap trap(d_.get());
                if (pixmap_) XFreePixmap(d_.get(), pixmap_);
                pixmap_ = XCompositeNameWindowPixmap(d_.get(), w_);
                if (!trap.ok()) pixmap_ = 0;
                pix_w_ = w, pix_h_ = h;
            }
            if (pixmap_) src = pixmap_;
        }
        auto f = reader_.read(src, 0, 0, w, h);
        if (!f) {
            // The pixmap of a window that was resized between the two calls is stale: name it anew.
            pix_w_ = pix_h_ = 0;
            return std::unexpected(f.error());
        }
        // If the window's place cannot be read any more, the picture is still delivered, without
        // the pointer.
        if (auto r = rect_of(d_.get(), w_)) cursor_.paint(*f, r->left, r->top);
        return std::optional<base::VideoFrame>(std::move(*f));
    }

    std::optional<Rect> rect() override { return rect_of(d_.get(), w_); }
    bool set_cursor_shown(bool shown) override { return cursor_.set_shown(shown); }

  private:
    // Declared first so that it is destroyed last: the reader's destructor still talks to the
    // server through this connection.
    DisplayPtr d_;
    Window w_;
    ImageReader reader_;
    CursorPainter cursor_;
    bool composite_ = false;
    Pixmap pixmap_ = 0;
    int pix_w_ = 0, pix_h_ = 0;
};

// Reads a fixed rectangle of the root window. The candidate is copied and not refreshed, so after
// a change of the monitor layout a new candidate is needed to follow it.
class MonitorCapture final : public Capture {
  public:
    MonitorCapture(DisplayPtr d, MonitorCandidate m)
        : d_(std::move(d)), m_(std::move(m)), reader_(d_.get()), cursor_(d_.get()) {}
    std::pair<int32_t, int32_t> content_size() override { return {m_.width, m_.height}; }
    std::expected<std::optional<base::VideoFrame>, std::string> grab() override {
        auto f = reader_.read(DefaultRootWindow(d_.get()), m_.x, m_.y, m_.width, m_.height);
        if (!f) return std::unexpected(f.error());
        cursor_.paint(*f, m_.x, m_.y);
        return std::optional<base::VideoFrame>(std::move(*f));
    }
    std::optional<Rect> rect() override { return Rect{m_.x, m_.y, m_.x + m_.width, m_.y + m_.height}; }
    bool set_cursor_shown(bool shown) override { return cursor_.set_shown(shown); }

  private:
    DisplayPtr d_;
    MonitorCandidate m_;
    ImageReader reader_;
    CursorPainter cursor_;
};

}  // namespace

std::expected<std::vector<WindowCandidate>, std::string> list_windows() {
    auto d = open_display();
    if (!d) return std::unexpected(d.error());
    std::vector<WindowCandidate> out;
    // One trap covers the whole walk: a window that vanishes midway fails its calls and is
    // skipped. It is declared after the connection, so its final sync runs before that closes.
    ErrorTrap trap(d->get());
    for (Window w : stacking_front_first(d->get())) {
        if (!viewable(d->get(), w)) continue;
        if (auto c = titled(d->get(), w)) out.push_back(std::move(*c));
    }
    return out;
}

std::expected<std::vector<MonitorCandidate>, std::string> list_monitors() {
    auto d = open_display();
    if (!d) return std::unexpected(d.error());
    Display* dp = d->get();
    std::vector<MonitorCandidate> out;
    int ev = 0, err = 0, n = 0;
    if (XRRQueryExtension(dp, &ev, &err)) {
        // True leaves out monitors that are not active.
        if (XRRMonitorInfo* m = XRRGetMonitors(dp, DefaultRootWindow(dp), True, &n)) {
            for (int i = 0; i < n; ++i) {
                MonitorCandidate c;
                if (char* name = m[i].name ? XGetAtomName(dp, m[i].name) : nullptr) {
                    c.name = name;
                    XFree(name);
                }
                c.handle = m[i].name;
                c.index = static_cast<uint32_t>(i);
                c.x = m[i].x, c.y = m[i].y, c.width = m[i].width, c.height = m[i].height;
                out.push_back(std::move(c));
            }
            XRRFreeMonitors(m);
        }
    }
    // Without RandR monitors the whole default screen stands in as one entry at (0, 0), so a
    // successful call never returns an empty list.
    if (out.empty()) {
        Screen* s = DefaultScreenOfDisplay(dp);
        out.push_back({"screen", 0, 0, 0, 0, WidthOfScreen(s), HeightOfScreen(s)});
    }
    return out;
}

std::expected<std::unique_ptr<Capture>, std::string> capture_window(uint64_t handle) {
    auto d = open_display();
    if (!d) return std::unexpected(d.error());
    if (!viewable(d->get(), handle)) return std::unexpected(std::string("window not viewable"));
    return std::unique_ptr<Capture>(new WindowCapture(std::move(*d), handle));
}

std::expected<std::unique_ptr<Capture>, std::string> capture_monitor(const MonitorCandidate& monitor) {
    auto d = open_display();
    if (!d) return std::unexpected(d.error());
    return std::unique_ptr<Capture>(new MonitorCapture(std::move(*d), monitor));
}

std::optional<uint64_t> foreground_window() {
    auto d = open_display();
    if (!d) return std::nullopt;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d->get(), &focus, &revert);
    // None and PointerRoot are special focus values, not windows, so neither may be handed out as
    // a handle.
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return focus;
}

std::optional<Rect> window_rect(uint64_t handle) {
    auto d = open_display();
    if (!d) return std::nullopt;
    return rect_of(d->get(), handle);
}

}  // namespace mirun::platform::window_capture
