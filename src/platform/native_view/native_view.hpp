#pragma once
// A window that shows the canvas so streaming software can capture it: the stream view, or a
// click-through overlay with per-pixel transparency. Both are top-level windows of class
// "MirunNativeView" that the window manager lists, never take focus and are owned by the main
// window, which keeps them above it and only above it. Each view owns a window thread that creates,
// draws, moves and destroys its window; the caller only hands it frames and rectangles and never
// waits for it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mirun::platform::native_view {

struct ViewRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ViewRect&) const = default;
};

struct NativeViewShared;

class NativeView {
public:
    // No title: the stream view titled "Mirun Stream View". A title: an overlay with that title.
    // Both are owned by `parent`, the main window. Returns at once; the window is made by its
    // thread. Fails only when the thread cannot start ("native view thread: {}").
    static std::expected<std::unique_ptr<NativeView>, std::string> create(uint64_t parent,
                                                                         std::optional<std::string> title,
                                                                         uint32_t width, uint32_t height);
    // Asks the window thread to close the window and end; does not wait for it.
    ~NativeView();
    NativeView(const NativeView&) = delete;
    NativeView& operator=(const NativeView&) = delete;

    // Moves and sizes the window, in the screen's coordinates; it is shown at its first rectangle.
    // A later request replaces one not yet applied.
    void post_rect(ViewRect r);
    // Hands over one frame (B, G, R, A rows of width x 4, premultiplied), stretched to the window.
    // False when the window could not be made or was lost.
    bool present(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);
    // Shows a fully transparent frame.
    bool present_clear();
    // Left and right button presses on the window so far.
    uint64_t clicks() const;
    // The window once made (0 before); the text of a failed making.
    uint64_t window() const;
    std::optional<std::string> failure() const;
    // Frames drawn by the window thread so far.
    uint64_t drawn() const;

private:
    NativeView() = default;
    std::shared_ptr<NativeViewShared> shared_;
};

// The main window's client size and its origin on the screen; nothing when it cannot be read.
struct ClientArea {
    uint32_t width = 0, height = 0;
    int32_t screen_x = 0, screen_y = 0;
};
std::optional<ClientArea> client_area(uint64_t window);

// Lets the window threads use the X library beside the shell's own connection; called once at
// start, before any other X call.
void init_x_threads();

}  // namespace mirun::platform::native_view
