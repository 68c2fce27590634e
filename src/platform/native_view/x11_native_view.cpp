#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/native_view/native_view.hpp"

namespace mirun::platform::native_view {

constexpr std::string_view kTarget = "mirun_capture::native_view";

struct NativeViewShared {
    std::atomic<uint64_t> clicks{0};
    std::atomic<uint64_t> window{0};
    std::atomic<uint64_t> drawn{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> closing{false};
    int wake = -1;  // eventfd: something below changed

    std::mutex mu;
    std::optional<std::string> failure;
    std::optional<ViewRect> pending_rect;
    std::vector<uint8_t> frame;  // the newest frame not drawn yet
    uint32_t frame_w = 0, frame_h = 0;
    bool frame_ready = false;
    bool clear_ready = false;

    uint64_t parent = 0;
    std::optional<std::string> title;

    ~NativeViewShared() {
        if (wake >= 0) ::close(wake);
    }
    void signal() {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

namespace {

// X errors on our own connections (a parent window that went away, say) are ignored; Xlib's
// default would end the program. Errors on other connections go to the handler before ours.
std::mutex our_displays_mu;
std::set<Display*> our_displays;
XErrorHandler previous_handler = nullptr;
// Errors seen on our connections, so a step that may be refused (shared memory on a remote
// display) can tell.
std::atomic<uint64_t> our_errors{0};

int on_x_error(Display* d, XErrorEvent* e) {
    {
        std::lock_guard lock(our_displays_mu);
        if (our_displays.contains(d)) {
            our_errors.fetch_add(1);
            return 0;
        }
    }
    return previous_handler ? previous_handler(d, e) : 0;
}

Display* open_display() {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler = XSetErrorHandler(on_x_error); });
    Display* d = XOpenDisplay(nullptr);
    if (d) {
        std::lock_guard lock(our_displays_mu);
        our_displays.insert(d);
    }
    return d;
}

void close_display(Display* d) {
    {
        std::lock_guard lock(our_displays_mu);
        our_displays.erase(d);
    }
    XCloseDisplay(d);
}

void fail(NativeViewShared& s, std::string text) {
    {
        std::lock_guard lock(s.mu);
        s.failure = std::move(text);
    }
    s.failed.store(true);
}

// Nearest-texel stretch of the frame into `dst` of the window's size, in the window's 32-bit pixel
// layout (B, G, R, A in memory on this byte order).
void stretch(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh) {
    if (sw == dw && sh == dh) {
        std::memcpy(dst, src.data(), size_t{dw} * dh * 4);
        return;
    }
    std::vector<uint32_t> xs(dw);
    for (uint32_t x = 0; x < dw; ++x) xs[x] = static_cast<uint32_t>((uint64_t{x} * 2 + 1) * sw / (uint64_t{dw} * 2));
    for (uint32_t y = 0; y < dh; ++y) {
        const uint32_t sy = static_cast<uint32_t>((uint64_t{y} * 2 + 1) * sh / (uint64_t{dh} * 2));
        const auto* row = reinterpret_cast<const uint32_t*>(src.data() + size_t{sy} * sw * 4);
        auto* out = reinterpret_cast<uint32_t*>(dst + size_t{y} * dw * 4);
        for (uint32_t x = 0; x < dw; ++x) out[x] = row[xs[x]];
    }
}

class WindowThread {
public:
    explicit WindowThread(std::shared_ptr<NativeViewShared> s) : s_(std::move(s)) {}
    void run() {
        if (!open()) return;
        const int xfd = ConnectionNumber(dpy_);
        while (!s_->closing.load()) {
            handle_events();
            apply_requests();
            XFlush(dpy_);
            pollfd fds[2] = {{xfd, POLLIN, 0}, {s_->wake, POLLIN, 0}};
            if (XPending(dpy_) == 0) ::poll(fds, 2, 500);
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                (void)!::read(s_->wake, &n, sizeof n);
            }
        }
        close();
    }

private:
    bool open() {
        dpy_ = open_display();
        if (!dpy_) {
            fail(*s_, "CreateWindowExW: cannot open the X display");
            return false;
        }
        const bool overlay = s_->title.has_value();
        XSetWindowAttributes a{};
        unsigned long mask = CWEventMask | CWBackPixel | CWBorderPixel;
        a.event_mask = ButtonPressMask | StructureNotifyMask | ExposureMask;
        a.background_pixel = 0;
        a.border_pixel = 0;
        const Window owner = static_cast<Window>(s_->parent);
        Visual* visual = CopyFromParent;
        int depth = CopyFromParent;
        XWindowAttributes oa{};
        if (!XGetWindowAttributes(dpy_, owner, &oa)) {
            fail(*s_, "CreateWindowExW: the owner window does not exist");
            return false;
        }
        if (overlay) {
            // Without a compositing manager the transparent pixels would show as black and hide
            // the stage beneath.
            auto cm = fmt::format("_NET_WM_CM_S{}", DefaultScreen(dpy_));
            if (XGetSelectionOwner(dpy_, XInternAtom(dpy_, cm.c_str(), False)) == None) {
                fail(*s_, "overlay: no compositing manager runs, so a transparent window cannot be shown");
                return false;
            }
            XVisualInfo vi{};
            if (!XMatchVisualInfo(dpy_, DefaultScreen(dpy_), 32, TrueColor, &vi)) {
                fail(*s_, "CreateWindowExW: no 32-bit visual for a transparent window");
                return false;
            }
            visual = vi.visual;
            depth = vi.depth;
            a.colormap = XCreateColormap(dpy_, DefaultRootWindow(dpy_), visual, AllocNone);
            mask |= CWColormap;
        }
        // Both are top-level windows the window manager lists, so window capture offers them, and
        // both belong to the main window, which keeps them above it and no higher.
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, depth, InputOutput, visual, mask, &a);
        describe_window(overlay ? *s_->title : std::string("Mirun Stream View"), owner);
        if (overlay) {
            // Clicks go through to whatever lies beneath.
            XShapeCombineRectangles(dpy_, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
            int error_base = 0;
            if (!XShapeQueryExtension(dpy_, &shape_event_, &error_base)) shape_event_ = -1;
        }
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
        depth_ = overlay ? 32 : DefaultDepth(dpy_, DefaultScreen(dpy_));
        visual_ = overlay ? visual : DefaultVisual(dpy_, DefaultScreen(dpy_));
        shm_usable_ = XShmQueryExtension(dpy_);
        XSync(dpy_, False);
        s_->window.store(win_);
        return true;
    }

    // Names the window for the window manager and for capture: its title and class, no frame, never
    // focused, placed where it is asked to be, not in task bars, and owned by the main window.
    void describe_window(const std::string& title, Window owner) {
        XStoreName(dpy_, win_, title.c_str());
        const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        // Window capture keys on the instance part, task bars on the class part: both name the view.
        std::string klass = "MirunNativeView";
        XClassHint class_hint{klass.data(), klass.data()};
        XSetClassHint(dpy_, win_, &class_hint);
        XWMHints wm{};
        wm.flags = InputHint | StateHint;
        wm.input = False;
        wm.initial_state = NormalState;
        XSetWMHints(dpy_, win_, &wm);
        XSizeHints size{};
        size.flags = USPosition | USSize;
        XSetWMNormalHints(dpy_, win_, &size);
        // Motif hints: the decorations field only, and no decorations.
        const long motif[5] = {2, 0, 0, 0, 0};
        const Atom motif_atom = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
        XChangeProperty(dpy_, win_, motif_atom, motif_atom, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(motif), 5);
        const Atom states[2] = {XInternAtom(dpy_, "_NET_WM_STATE_SKIP_TASKBAR", False),
                                XInternAtom(dpy_, "_NET_WM_STATE_SKIP_PAGER", False)};
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states), 2);
        const long pid = static_cast<long>(::getpid());
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSetTransientForHint(dpy_, win_, owner);
    }

    // A window manager puts the overlay into a frame of its own, which would take the clicks the
    // overlay lets through. Each of its ancestors below the root gets the overlay's empty input
    // region, again whenever the window manager sets the frame's shape afresh.
    void pass_input_through_frames() {
        frames_.clear();
        Window w = win_;
        for (;;) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (parent == 0 || parent == root) break;
            frames_.push_back(parent);
            w = parent;
        }
        for (Window f : frames_) {
            XSelectInput(dpy_, f, StructureNotifyMask);
            XShapeSelectInput(dpy_, f, ShapeNotifyMask);
            clear_input(f);
        }
    }

    void clear_input(Window w) {
        int n = 0, ordering = 0;
        XRectangle* r = XShapeGetRectangles(dpy_, w, ShapeInput, &n, &ordering);
        if (r) XFree(r);
        if (n != 0) XShapeCombineRectangles(dpy_, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }

    bool is_frame(Window w) const { return std::find(frames_.begin(), frames_.end(), w) != frames_.end(); }

    void handle_events() {
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (shape_event_ >= 0) {
                if (e.type == ReparentNotify && e.xreparent.window == win_) {
                    pass_input_through_frames();
                    continue;
                }
                if (e.type == shape_event_ + ShapeNotify) {
                    const auto& se = reinterpret_cast<const XShapeEvent&>(e);
                    if (se.kind == ShapeInput && is_frame(se.window)) clear_input(se.window);
                    continue;
                }
                if (e.xany.window != win_ && is_frame(e.xany.window)) {
                    if (e.type == ConfigureNotify || e.type == MapNotify) clear_input(e.xany.window);
                    continue;
                }
            }
            if (e.type == ButtonPress && (e.xbutton.button == Button1 || e.xbutton.button == Button3))
                s_->clicks.fetch_add(1);
            else if (e.type == ConfigureNotify && e.xconfigure.window == win_) {
                w_ = static_cast<uint32_t>(e.xconfigure.width);
                h_ = static_cast<uint32_t>(e.xconfigure.height);
            } else if (e.type == Expose && e.xexpose.count == 0) {
                redraw_ = true;
            }
        }
    }

    void apply_requests() {
        std::optional<ViewRect> rect;
        bool clear = false;
        {
            std::lock_guard lock(s_->mu);
            rect = std::exchange(s_->pending_rect, std::nullopt);
            if (s_->frame_ready) {
                std::swap(frame_, s_->frame);
                fw_ = s_->frame_w;
                fh_ = s_->frame_h;
                s_->frame_ready = false;
                redraw_ = true;
                cleared_ = false;
            }
            if (s_->clear_ready) {
                s_->clear_ready = false;
                clear = true;
            }
        }
        if (rect) {
            const bool overlay = s_->title.has_value();
            int w = overlay ? std::max(rect->w, 1) : std::max(rect->w, 0);
            int h = overlay ? std::max(rect->h, 1) : std::max(rect->h, 0);
            if (w == 0 || h == 0) {
                XUnmapWindow(dpy_, win_);  // X has no empty windows
                mapped_ = false;
            } else {
                XMoveResizeWindow(dpy_, win_, rect->x, rect->y, static_cast<unsigned>(w), static_cast<unsigned>(h));
                // Shown where it belongs from the start; raised only then, since raising an owned
                // window raises its owner with it under some window managers.
                if (!mapped_) XMapRaised(dpy_, win_);
                mapped_ = true;
                w_ = static_cast<uint32_t>(w);
                h_ = static_cast<uint32_t>(h);
                redraw_ = true;
            }
        }
        if (clear) {
            frame_.assign(4, 0);
            fw_ = fh_ = 1;
            cleared_ = true;
            redraw_ = true;
        }
        if (redraw_ && !frame_.empty() && w_ > 0 && h_ > 0) draw();
    }

    void draw() {
        redraw_ = false;
        // In shared memory the server reads the picture where it is drawn; a connection that
        // cannot share memory takes it over the socket.
        if (shm_image()) {
            draw_into(reinterpret_cast<uint8_t*>(shm_img_->data));
            XShmPutImage(dpy_, win_, gc_, shm_img_, 0, 0, 0, 0, w_, h_, False);
        } else {
            scaled_.resize(size_t{w_} * h_ * 4);
            draw_into(scaled_.data());
            XImage* img = XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                       reinterpret_cast<char*>(scaled_.data()), w_, h_, 32, static_cast<int>(w_ * 4));
            if (!img) return;
            XPutImage(dpy_, win_, gc_, img, 0, 0, 0, 0, w_, h_);
            img->data = nullptr;  // the buffer stays ours
            XDestroyImage(img);
        }
        // Also keeps the next drawing out of the picture until the server has read it.
        XSync(dpy_, False);
        s_->drawn.fetch_add(1);
    }

    void draw_into(uint8_t* dst) {
        stretch(frame_, fw_, fh_, dst, w_, h_);
        if (depth_ != 32)
            for (size_t i = 3, n = size_t{w_} * h_ * 4; i < n; i += 4) dst[i] = 0;
    }

    // A shared-memory image of the window's size, made again when the size changes; none once
    // the server refused one.
    XImage* shm_image() {
        if (!shm_usable_) return nullptr;
        if (shm_img_ && shm_img_->width == static_cast<int>(w_) && shm_img_->height == static_cast<int>(h_))
            return shm_img_;
        free_shm_image();
        shm_img_ = XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_, w_, h_);
        if (!shm_img_ || shm_img_->bytes_per_line != static_cast<int>(w_ * 4)) return give_up_shm();
        shm_.shmid = shmget(IPC_PRIVATE, size_t{w_} * h_ * 4, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return give_up_shm();
        shm_.shmaddr = shm_img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        // Removed once both sides let go, so nothing is left behind whatever ends the program.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
            shm_.shmaddr = shm_img_->data = nullptr;
            return give_up_shm();
        }
        shm_.readOnly = True;
        const uint64_t errors = our_errors.load();
        shm_attached_ = XShmAttach(dpy_, &shm_);
        XSync(dpy_, False);
        if (!shm_attached_ || our_errors.load() != errors) return give_up_shm();
        return shm_img_;
    }

    XImage* give_up_shm() {
        free_shm_image();
        shm_usable_ = false;
        return nullptr;
    }

    void free_shm_image() {
        if (shm_attached_) {
            XShmDetach(dpy_, &shm_);
            XSync(dpy_, False);
            shm_attached_ = false;
        }
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
        shm_.shmaddr = nullptr;
        if (shm_img_) {
            shm_img_->data = nullptr;
            XDestroyImage(shm_img_);
            shm_img_ = nullptr;
        }
    }

    void close() {
        free_shm_image();
        if (gc_) XFreeGC(dpy_, gc_);
        if (win_) XDestroyWindow(dpy_, win_);
        close_display(dpy_);
    }

    std::shared_ptr<NativeViewShared> s_;
    Display* dpy_ = nullptr;
    Window win_ = 0;
    GC gc_ = nullptr;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    uint32_t w_ = 0, h_ = 0;
    std::vector<uint8_t> frame_, scaled_;
    bool shm_usable_ = false;
    XShmSegmentInfo shm_{};
    XImage* shm_img_ = nullptr;
    bool shm_attached_ = false;
    uint32_t fw_ = 0, fh_ = 0;
    bool redraw_ = false;
    bool cleared_ = false;
    bool mapped_ = false;
    int shape_event_ = -1;        // the overlay's: the shape extension's first event number
    std::vector<Window> frames_;  // the overlay's ancestors below the root, a window manager's
};

}  // namespace

std::expected<std::unique_ptr<NativeView>, std::string> NativeView::create(uint64_t parent,
                                                                          std::optional<std::string> title,
                                                                          uint32_t, uint32_t) {
    auto s = std::make_shared<NativeViewShared>();
    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return std::unexpected(fmt::format("native view thread: {}", std::strerror(errno)));
    s->parent = parent;
    s->title = std::move(title);
    auto t = base::spawn_thread("mirun-native-view", [s] { WindowThread(s).run(); });
    if (!t) return std::unexpected(fmt::format("native view thread: {}", t.error()));
    t->detach();  // it ends by itself once asked to close
    auto view = std::unique_ptr<NativeView>(new NativeView());
    view->shared_ = std::move(s);
    return view;
}

NativeView::~NativeView() {
    if (!shared_) return;
    shared_->closing.store(true);
    shared_->signal();
}

void NativeView::post_rect(ViewRect r) {
    {
        std::lock_guard lock(shared_->mu);
        shared_->pending_rect = r;
    }
    shared_->signal();
}

bool NativeView::present(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
    if (shared_->failed.load() || bgra.size() != size_t{width} * height * 4 || width == 0 || height == 0) return false;
    {
        std::lock_guard lock(shared_->mu);
        shared_->frame.assign(bgra.begin(), bgra.end());
        shared_->frame_w = width;
        shared_->frame_h = height;
        shared_->frame_ready = true;
        shared_->clear_ready = false;
    }
    shared_->signal();
    return true;
}

bool NativeView::present_clear() {
    if (shared_->failed.load()) return false;
    {
        std::lock_guard lock(shared_->mu);
        shared_->frame_ready = false;
        shared_->clear_ready = true;
    }
    shared_->signal();
    return true;
}

uint64_t NativeView::clicks() const { return shared_->clicks.load(); }
uint64_t NativeView::window() const { return shared_->window.load(); }
uint64_t NativeView::drawn() const { return shared_->drawn.load(); }
std::optional<std::string> NativeView::failure() const {
    if (!shared_->failed.load()) return std::nullopt;
    std::lock_guard lock(shared_->mu);
    return shared_->failure;
}

void init_x_threads() { XInitThreads(); }

std::optional<ClientArea> client_area(uint64_t window) {
    // One connection for the compositor's queries, opened on first use.
    static std::mutex mu;
    static Display* dpy = open_display();
    std::lock_guard lock(mu);
    if (!dpy || window == 0) return std::nullopt;
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    Status ok = XGetGeometry(dpy, static_cast<Window>(window), &root, &x, &y, &w, &h, &border, &depth);
    int sx = 0, sy = 0;
    if (ok) XTranslateCoordinates(dpy, static_cast<Window>(window), root, 0, 0, &sx, &sy, &child);
    XSync(dpy, False);
    if (!ok) return std::nullopt;
    return ClientArea{w, h, sx, sy};
}

}  // namespace mirun::platform::native_view
