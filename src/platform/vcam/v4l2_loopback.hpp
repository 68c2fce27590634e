#pragma once
// What makes a video device a v4l2loopback one: shared by the camera library, which writes to such
// a device, and the program, which tells the user when there is none.
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cstring>

namespace mirun::platform::vcam {

inline constexpr const char* kLoopbackDriver = "v4l2 loopback";

inline bool is_v4l2_loopback(int fd) {
    v4l2_capability cap{};
    return ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
           std::strncmp(reinterpret_cast<const char*>(cap.driver), kLoopbackDriver, std::strlen(kLoopbackDriver)) == 0;
}

}  // namespace mirun::platform::vcam
