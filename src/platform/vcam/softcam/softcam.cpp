// The virtual-camera library the program loads from its vcam folder. Frames go to the first
// v4l2loopback device that no other camera holds; without one the camera cannot be created.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../v4l2_loopback.hpp"

namespace {

struct Camera {
    int fd = -1;
    size_t frame_bytes = 0;
};

int open_loopback_output(int width, int height) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("video")) continue;
        int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        const bool loopback = mirun::platform::vcam::is_v4l2_loopback(fd);
        // One camera per device: a second program (or instance) finds it taken.
        if (!loopback || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.width = static_cast<uint32_t>(width);
        fmt.fmt.pix.height = static_cast<uint32_t>(height);
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        fmt.fmt.pix.bytesperline = static_cast<uint32_t>(width) * 3;
        fmt.fmt.pix.sizeimage = fmt.fmt.pix.bytesperline * static_cast<uint32_t>(height);
        if (ioctl(fd, VIDIOC_S_FMT, &fmt) != 0) {
            ::close(fd);
            continue;
        }
        return fd;
    }
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* scCreateCamera(int width, int height, float) {
    if (width <= 0 || height <= 0) return nullptr;
    int fd = open_loopback_output(width, height);
    if (fd < 0) return nullptr;
    return new Camera{fd, static_cast<size_t>(width) * static_cast<size_t>(height) * 3};
}

__attribute__((visibility("default"))) void scSendFrame(void* camera, const void* bgr) {
    auto* c = static_cast<Camera*>(camera);
    if (!c || !bgr) return;
    // A reader that is not keeping up loses the frame; the sender never waits for it.
    (void)!::write(c->fd, bgr, c->frame_bytes);
}

__attribute__((visibility("default"))) void scDeleteCamera(void* camera) {
    auto* c = static_cast<Camera*>(camera);
    if (!c) return;
    ::close(c->fd);
    delete c;
}
}
