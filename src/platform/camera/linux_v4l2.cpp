// Cameras through V4L2: /dev/video* nodes that capture video, in name order. Pictures arrive as
// YUYV, NV12, BGR32/XBGR32 or MJPG and leave as B, G, R, X rows.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "platform/camera/camera.hpp"
#include "platform/camera/mjpeg.hpp"

namespace mirun::platform::camera {
namespace {

int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do r = ioctl(fd, req, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// Reads errno at the moment of the call, so it has to run before anything that may change it, such
// as the close in open's fail helper.
std::string err(std::string_view step) { return fmt::format("{}: {} ({})", step, std::strerror(errno), errno); }

struct Device {
    std::string path, name;
};

// A camera index is a position in this list. device_names and open each build it anew, so an index
// holds only while the same nodes are present and can be opened. An unreadable /dev gives an empty
// list.
std::vector<Device> capture_devices() {
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        auto n = e.path().filename().string();
        // Digits must follow "video" up to the end of the name, so the stoi in the sort below
        // finds a number.
        if (n.rfind("video", 0) == 0 && n.size() > 5 && std::all_of(n.begin() + 5, n.end(), ::isdigit))
            paths.push_back(e.path().string());
    }
    // Skips the 10 characters of "/dev/video" and compares numbers, which puts video2 before
    // video10; comparing text would reverse them.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(10)) < std::stoi(b.substr(10));
    });
    std::vector<Device> out;
    for (auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        // device_caps describes this node, while capabilities covers the whole physical device.
        // Using the latter where both exist would also list a camera's metadata nodes.
        bool video = xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                     ((cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities) &
                      V4L2_CAP_VIDEO_CAPTURE);
        ::close(fd);
        if (video) out.push_back({p, std::string(reinterpret_cast<const char*>(cap.card))});
    }
    return out;
}

// These are the formats convert can handle. Its last branch treats whatever is left as 32-bit B,
// G, R, X, so a format added here with another layout needs a branch there.
bool supported(uint32_t f) {
    return f == V4L2_PIX_FMT_YUYV || f == V4L2_PIX_FMT_NV12 || f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_XBGR32 ||
           f == V4L2_PIX_FMT_BGR32;
}

// num / den is the rate in frames per second, the inverse of V4L2's interval; den is 0 when the
// device lists no rate.
struct Candidate {
    uint32_t fourcc, width, height, num, den;
};

std::vector<Candidate> native_types(int fd) {
    std::vector<Candidate> out;
    for (uint32_t i = 0; out.size() < 512; ++i) {
        v4l2_fmtdesc fd_desc{};
        fd_desc.index = i, fd_desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &fd_desc) != 0) break;
        if (!supported(fd_desc.pixelformat)) continue;
        for (uint32_t s = 0; out.size() < 512; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s, size.pixel_format = fd_desc.pixelformat;
            // Stepwise and continuous size ranges are not expanded. A format that reports its
            // sizes that way adds no candidate, but open can still keep it if it is the current
            // one.
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            bool any = false;
            for (uint32_t k = 0; out.size() < 512; ++k) {
                v4l2_frmivalenum iv{};
                iv.index = k, iv.pixel_format = fd_desc.pixelformat;
                iv.width = size.discrete.width, iv.height = size.discrete.height;
                if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0 || iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
                // A frame interval of n/d seconds is d/n frames per second.
                out.push_back({fd_desc.pixelformat, size.discrete.width, size.discrete.height,
                               iv.discrete.denominator, iv.discrete.numerator});
                any = true;
            }
            // Keeps the size available without a rate. open turns it into 0 fps, which
            // choose_camera_type rejects, but the fallbacks there can still take it.
            if (!any) out.push_back({fd_desc.pixelformat, size.discrete.width, size.discrete.height, 0, 0});
        }
    }
    return out;
}

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
// Fixed-point conversion from limited-range YUV: factors are scaled by 256 and 128 is added to
// round. y = 16 with neutral chroma gives 0, and y = 235 gives (298 * 219 + 128) >> 8 = 255.
// Clamping is needed because y = 255 would give 278.
void yuv_to_bgrx(int y, int u, int v, uint8_t* out) {
    int c = y - 16, d = u - 128, e = v - 128;
    out[0] = clamp8((298 * c + 516 * d + 128) >> 8);
    out[1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
    out[2] = clamp8((298 * c + 409 * e + 128) >> 8);
    out[3] = 255;
}

// Owns the descriptor from construction on, and later the mapped buffers too. start must succeed
// before read_sample is called; from then on buffers pass from the driver to read_sample and back.
class V4l2Stream : public Stream {
public:
    V4l2Stream(int fd, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t bytesperline)
        : fd_(fd), fourcc_(fourcc), w_(w), h_(h), bpl_(bytesperline) {}
    ~V4l2Stream() override {
        v4l2_buf_type t = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Capture stops before the memory it writes to is unmapped. This also runs after a start
        // that failed midway, when buffers_ holds just the mappings made so far.
        xioctl(fd_, VIDIOC_STREAMOFF, &t);
        for (auto& b : buffers_) munmap(b.first, b.second);
        ::close(fd_);
    }

    std::expected<void, std::string> start() {
        v4l2_requestbuffers req{};
        req.count = 4, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return std::unexpected(err("VIDIOC_REQBUFS"));
        // The driver may grant a different number than the four requested and writes it back to
        // req.count.
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP, b.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) return std::unexpected(err("VIDIOC_QUERYBUF"));
            void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (p == MAP_FAILED) return std::unexpected(err("mmap"));
            // Recorded before queueing, so the destructor unmaps it if VIDIOC_QBUF fails. The
            // position in buffers_ equals the driver's buffer index, which read_sample relies on.
            buffers_.emplace_back(p, b.length);
            if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return std::unexpected(err("VIDIOC_QBUF"));
        }
        v4l2_buf_type t = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &t) != 0) return std::unexpected(err("VIDIOC_STREAMON"));
        return {};
    }

    std::expected<std::optional<std::vector<uint8_t>>, std::string> read_sample() override {
        // Wait at most 200 ms so the capture thread sees its stop flag.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        timeval tv{0, 200000};
        int r = select(fd_ + 1, &set, nullptr, nullptr, &tv);
        if (r < 0 && errno != EINTR) return std::unexpected(err("select"));
        // A timeout and a wait interrupted by a signal both count as no picture this time, not as
        // an error that ends the capture.
        if (r <= 0) return std::optional<std::vector<uint8_t>>{};
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
            if (errno == EAGAIN) return std::optional<std::vector<uint8_t>>{};
            return std::unexpected(err("VIDIOC_DQBUF"));
        }
        // Conversion finishes before the buffer is queued again, because the driver may overwrite
        // it from then on. A picture that convert rejects is handed back as well; otherwise the
        // driver would run out of buffers.
        auto out = convert(static_cast<const uint8_t*>(buffers_[b.index].first),
                           std::min<size_t>(b.bytesused, buffers_[b.index].second));
        if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return std::unexpected(err("VIDIOC_QBUF"));
        return out;
    }

private:
    // Gives rows packed at w * 4 bytes, or nothing when the data is too short or does not decode,
    // so a damaged picture is dropped and the capture goes on.
    std::optional<std::vector<uint8_t>> convert(const uint8_t* src, size_t len) {
        const size_t w = w_, h = h_;
        std::vector<uint8_t> out(w * h * 4);
        if (fourcc_ == V4L2_PIX_FMT_MJPEG) {
            if (!decoder_) decoder_ = std::make_unique<MjpegDecoder>();
            if (!decoder_->decode_bgrx(src, len, w_, h_, out)) return std::nullopt;
            return out;
        }
        if (fourcc_ == V4L2_PIX_FMT_YUYV) {
            if (len < static_cast<size_t>(bpl_) * h || bpl_ < w * 2) return std::nullopt;
            for (size_t y = 0; y < h; ++y) {
                // Source rows are found through bpl_, since a driver may pad them beyond w * 2
                // bytes.
                const uint8_t* row = src + y * bpl_;
                for (size_t x = 0; x + 1 < w; x += 2) {
                    // Four bytes Y0, U, Y1, V describe two neighbouring pixels, which share U and
                    // V.
                    const uint8_t* p = row + x * 2;
                    yuv_to_bgrx(p[0], p[1], p[3], &out[(y * w + x) * 4]);
                    yuv_to_bgrx(p[2], p[1], p[3], &out[(y * w + x + 1) * 4]);
                }
            }
            return out;
        }
        if (fourcc_ == V4L2_PIX_FMT_NV12) {
            // A full-size Y plane is followed by a half-height plane of U, V pairs: 640 x 480 with
            // 640 bytes per line needs 307200 * 3 / 2 = 460800 bytes.
            if (len < static_cast<size_t>(bpl_) * h * 3 / 2 || bpl_ < w) return std::nullopt;
            const uint8_t* uv = src + static_cast<size_t>(bpl_) * h;
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    // One U, V pair serves a 2 x 2 block: pixel x = 5, y = 3 reads bytes 4 and 5
                    // of chroma row 1.
                    const uint8_t* c = uv + (y / 2) * bpl_ + (x / 2) * 2;
                    yuv_to_bgrx(src[y * bpl_ + x], c[0], c[1], &out[(y * w + x) * 4]);
                }
            return out;
        }
        // BGR32 / XBGR32: already B, G, R, X in memory.
        if (len < static_cast<size_t>(bpl_) * h || bpl_ < w * 4) return std::nullopt;
        for (size_t y = 0; y < h; ++y) std::memcpy(&out[y * w * 4], src + y * bpl_, w * 4);
        return out;
    }

    int fd_;
    uint32_t fourcc_, w_, h_, bpl_;
    std::vector<std::pair<void*, size_t>> buffers_;
    std::unique_ptr<MjpegDecoder> decoder_;
};

class V4l2Backend : public Backend {
public:
    std::expected<std::vector<std::string>, std::string> device_names() override {
        std::vector<std::string> out;
        for (auto& d : capture_devices()) out.push_back(d.name);
        return out;
    }

    std::expected<Opened, std::string> open(uint32_t index, bool prefer_720p) override {
        auto devices = capture_devices();
        if (index >= devices.size())
            return std::unexpected(fmt::format("camera index {} not found ({} devices)", index, devices.size()));
        const Device& dev = devices[index];
        int fd = ::open(dev.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::unexpected(err(fmt::format("open({})", dev.path)));
        // For failures before the V4l2Stream exists. After that the stream owns fd, and closing it
        // here too would close it twice.
        auto fail = [&](std::string e) {
            ::close(fd);
            return std::unexpected(std::move(e));
        };
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_G_FMT, &fmt) != 0) return fail(err("VIDIOC_G_FMT"));
        auto cands = native_types(fd);
        std::vector<NativeType> types;
        // Built in the order of cands, so the index that choose_camera_type returns is valid for
        // both lists.
        for (auto& c : cands) types.push_back({c.width, c.height, c.den ? static_cast<float>(c.num) / c.den : 0.0f});
        std::optional<Candidate> chosen;
        if (prefer_720p)
            if (auto i = choose_camera_type(types)) chosen = cands[*i];
        // Without a chosen type keep the current size, in a format we can convert.
        if (!chosen) {
            auto same = std::find_if(cands.begin(), cands.end(), [&](const Candidate& c) {
                return c.width == fmt.fmt.pix.width && c.height == fmt.fmt.pix.height;
            });
            if (supported(fmt.fmt.pix.pixelformat))
                chosen = Candidate{fmt.fmt.pix.pixelformat, fmt.fmt.pix.width, fmt.fmt.pix.height, 0, 0};
            else if (same != cands.end())
                chosen = *same;
            else if (!cands.empty())
                chosen = cands.front();
            else
                return fail(fmt::format("SetCurrentMediaType(RGB32): no convertible format on {}", dev.path));
        }
        fmt.fmt.pix.pixelformat = chosen->fourcc;
        fmt.fmt.pix.width = chosen->width, fmt.fmt.pix.height = chosen->height;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        // The driver may adjust the request and writes what it really set back into fmt. The
        // format is therefore checked again, and size and line length are read from fmt below, not
        // from chosen.
        if (xioctl(fd, VIDIOC_S_FMT, &fmt) != 0) return fail(err("VIDIOC_S_FMT"));
        if (!supported(fmt.fmt.pix.pixelformat))
            return fail(fmt::format("SetCurrentMediaType(RGB32): format {:#x} not convertible", fmt.fmt.pix.pixelformat));
        if (chosen->den != 0) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // The rate is turned back into an interval: 30 / 1 frames per second becomes 1 / 30 of
            // a second.
            parm.parm.capture.timeperframe = {chosen->den, chosen->num};
            xioctl(fd, VIDIOC_S_PARM, &parm);  // a refused rate keeps the device's own
        }
        uint32_t w = fmt.fmt.pix.width, h = fmt.fmt.pix.height;
        if (w == 0 || h == 0) return fail(fmt::format("invalid frame size {}x{}", w, h));
        auto stream = std::make_unique<V4l2Stream>(fd, fmt.fmt.pix.pixelformat, w, h, fmt.fmt.pix.bytesperline);
        if (auto s = stream->start(); !s) return std::unexpected(s.error());  // the stream closes fd
        // The stride describes the converted rows, not the device's bytesperline.
        return Opened{dev.name, w, h, static_cast<int32_t>(w * 4), std::move(stream)};
    }
};

}  // namespace

// The first pass finds the highest fitting rate, the second the first entry that has it: 720p
// types at 30, 60 and 60 fps give index 1. best is set whenever an entry fits, so reading it after
// fits is valid.
std::optional<size_t> choose_camera_type(const std::vector<NativeType>& candidates) {
    auto fits = [](const NativeType& t) { return t.width == 1280 && t.height == 720 && t.fps >= 24.0f; };
    std::optional<float> best;
    for (auto& t : candidates)
        if (fits(t) && (!best || t.fps > *best)) best = t.fps;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (fits(candidates[i]) && candidates[i].fps == *best) return i;
    return std::nullopt;
}

std::shared_ptr<Backend> v4l2_backend() { return std::make_shared<V4l2Backend>(); }

}  // namespace mirun::platform::camera
