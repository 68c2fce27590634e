// A reader of the desktop as streaming software's window capture reads it, through the program's
// own window capture (XComposite and MIT-SHM):
//   window_probe grab TITLE FILE   one picture of the top-level window titled TITLE, without the
//                                  pointer, written as a PAM file (RGB_ALPHA)
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/window_capture/window_capture.hpp"

namespace {

namespace wc = mirun::platform::window_capture;

int grab(const char* title, const char* file) {
    auto windows = wc::list_windows();
    if (!windows) {
        std::fprintf(stderr, "grab: %s\n", windows.error().c_str());
        return 1;
    }
    uint64_t handle = 0;
    for (const auto& w : *windows)
        if (w.title == title) handle = w.handle;
    if (handle == 0) {
        std::fprintf(stderr, "grab: no window %s\n", title);
        return 1;
    }
    auto capture = wc::capture_window(handle);
    if (!capture) {
        std::fprintf(stderr, "grab: %s\n", capture.error().c_str());
        return 1;
    }
    (*capture)->set_cursor_shown(false);
    auto frame = (*capture)->grab();
    if (!frame || !*frame || (*frame)->data.size() != size_t{(*frame)->width} * (*frame)->height * 4) {
        std::fprintf(stderr, "grab: %s\n", !frame ? frame.error().c_str() : "no picture");
        return 1;
    }
    auto& f = **frame;
    std::FILE* out = std::fopen(file, "wb");
    if (!out) return 1;
    std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", f.width, f.height);
    for (size_t i = 0; i < f.data.size(); i += 4) std::swap(f.data[i], f.data[i + 2]);
    std::fwrite(f.data.data(), 1, f.data.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "grab") == 0) return grab(argv[2], argv[3]);
    std::fprintf(stderr, "usage: window_probe grab TITLE FILE\n");
    return 2;
}
