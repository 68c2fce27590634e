/*
 * Finds the camera library, loads it and passes converted frames to it. A VirtualCamera owns both
 * the library handle and the camera made by it; open acquires them in that order and release gives
 * them back in reverse. Moving hands over both, so one object at a time is responsible for them.
 * The device search is separate and serves the advice shown to the user.
 */
#include "platform/vcam/vcam.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/vcam/v4l2_loopback.hpp"

namespace mirun::platform::vcam {
namespace {

// dlerror clears its message when read, so it is called once per failure and the text is copied.
std::string loader_error() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

}  // namespace

std::string setup_advice() { return setup_advice("/dev"); }

std::vector<std::filesystem::path> loopback_devices(const std::filesystem::path& dev_dir) {
    std::vector<std::filesystem::path> out;
    // With an error code, a missing or unreadable folder gives an empty iteration, and so an empty
    // list, instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dev_dir, ec)) {
        if (!entry.path().filename().string().starts_with("video")) continue;
        // Querying the driver needs no write access. Devices that cannot be opened are left out of
        // the list.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (is_v4l2_loopback(fd)) out.push_back(entry.path());
        ::close(fd);
    }
    // Folder order is unspecified. The sort is by text, so video10 comes before video2.
    std::sort(out.begin(), out.end());
    return out;
}

std::string setup_advice(const std::filesystem::path& dev_dir) {
    // The choice rests on whether a loopback device exists, not on a test of whether it is busy:
    // with one present, the text takes it to be held by another program.
    if (loopback_devices(dev_dir).empty())
        return "仮想カメラを開始できません。この PC には仮想カメラ用の v4l2loopback デバイスがありません。"
               "「sudo apt install v4l2loopback-dkms」で入れ、「sudo modprobe v4l2loopback exclusive_caps=1 "
               "card_label=MirunVirtualCamera」でデバイスを作ってから、もう一度オンにしてください。";
    return "仮想カメラを開始できません。v4l2loopback デバイスが他のプログラムに使われています。Mirun を二重起動して"
           "いないか確認し、足りなければ「sudo modprobe v4l2loopback devices=2」でデバイスを増やしてください。";
}

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    // The kernel's link names the running executable whatever the working folder or the way it was
    // started.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> find_softcam(const std::filesystem::path& dir) {
    // Order decides when several exist. For a program in /p/build/bin the third entry resolves to
    // /p/vendor/softcam, and the fourth starts one folder higher.
    const std::filesystem::path candidates[] = {
        dir / kLibraryFile,
        dir / "vcam" / kLibraryFile,
        dir / "../../vendor/softcam" / kLibraryFile,
        dir / "../../../vendor/softcam" / kLibraryFile,
    };
    for (const auto& p : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return p;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_softcam() {
    auto dir = executable_dir();
    if (!dir) return std::nullopt;
    return find_softcam(*dir);
}

std::expected<VirtualCamera, std::string> VirtualCamera::create(uint32_t width, uint32_t height, float fps) {
    // Checked here as well as in open, so a bad size is reported before any search for the
    // library. 1280x720 passes; 1282x720 fails because 1282 leaves 2 when divided by 4.
    if (width == 0 || height == 0 || width % 4 != 0 || height % 4 != 0)
        return std::unexpected(fmt::format("vcam サイズは 4 の倍数必須: {}x{}", width, height));
    auto path = find_softcam();
    if (!path) return std::unexpected(std::string("softcam.dll が見つかりません"));
    return open(*path, width, height, fps);
}

std::expected<VirtualCamera, std::string> VirtualCamera::open(const std::filesystem::path& library, uint32_t width,
                                                              uint32_t height, float fps) {
    if (width == 0 || height == 0 || width % 4 != 0 || height % 4 != 0)
        return std::unexpected(fmt::format("vcam サイズは 4 の倍数必須: {}x{}", width, height));
    // RTLD_NOW makes unresolved functions fail here and not at the first frame; RTLD_LOCAL keeps
    // the library's symbols out of later lookups by other libraries.
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::unexpected(fmt::format("softcam.dll load: {}", loader_error()));
    using CreateFn = void* (*)(int, int, float);
    auto create_fn = reinterpret_cast<CreateFn>(dlsym(lib, "scCreateCamera"));
    if (!create_fn) {
        // The message is saved first because dlclose can replace the loader's error state.
        auto e = loader_error();
        dlclose(lib);
        return std::unexpected(fmt::format("scCreateCamera: {}", e));
    }
    void* camera = create_fn(static_cast<int>(width), static_cast<int>(height), fps);
    if (!camera) {
        dlclose(lib);
        return std::unexpected(std::string("scCreateCamera 失敗（v4l2loopback デバイスが無い or 別インスタンス起動中?）"));
    }
    auto delete_fn = reinterpret_cast<DeleteFn>(dlsym(lib, "scDeleteCamera"));
    if (!delete_fn) {
        // The camera cannot be deleted, so the library that runs it stays loaded.
        return std::unexpected(fmt::format("scDeleteCamera: {}", loader_error()));
    }
    auto send_fn = reinterpret_cast<SendFn>(dlsym(lib, "scSendFrame"));
    if (!send_fn) {
        auto e = loader_error();
        // By now a camera exists, so it is deleted while the library's code is still loaded.
        delete_fn(camera);
        dlclose(lib);
        return std::unexpected(fmt::format("scSendFrame: {}", e));
    }
    VirtualCamera cam;
    // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic. A 1280x720
    // camera gets 2764800 bytes, reused for each frame.
    cam.frame_.assign(size_t{width} * height * 3, 0);
    cam.delete_ = delete_fn;
    cam.send_ = send_fn;
    cam.library_ = lib;
    cam.camera_ = camera;
    cam.width_ = width;
    cam.height_ = height;
    return cam;
}

// The source's handles become null, so its destructor neither deletes the camera nor unloads the
// library. Returning cam from open relies on this; width and height stay behind as plain numbers.
VirtualCamera::VirtualCamera(VirtualCamera&& o) noexcept
    : frame_(std::move(o.frame_)),
      delete_(std::exchange(o.delete_, nullptr)),
      send_(std::exchange(o.send_, nullptr)),
      library_(std::exchange(o.library_, nullptr)),
      camera_(std::exchange(o.camera_, nullptr)),
      width_(o.width_),
      height_(o.height_) {}

VirtualCamera& VirtualCamera::operator=(VirtualCamera&& o) noexcept {
    // Without this test, a self-assignment would release the very camera it is about to take over.
    if (this != &o) {
        release();
        frame_ = std::move(o.frame_);
        delete_ = std::exchange(o.delete_, nullptr);
        send_ = std::exchange(o.send_, nullptr);
        library_ = std::exchange(o.library_, nullptr);
        camera_ = std::exchange(o.camera_, nullptr);
        width_ = o.width_;
        height_ = o.height_;
    }
    return *this;
}

VirtualCamera::~VirtualCamera() { release(); }

// The camera goes first because delete_ points into the library's code, which dlclose may unmap.
// Clearing both handles makes a second call harmless.
void VirtualCamera::release() {
    if (camera_ && delete_) delete_(camera_);
    if (library_) dlclose(library_);
    camera_ = library_ = nullptr;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(frame_);
}

void convert_to_bgr24(std::span<const uint8_t> pixels, bool bgra, std::span<uint8_t> out) {
    // The shorter side sets the count, so neither span is overrun: 16 input bytes hold 4 pixels,
    // but 9 output bytes have room for 3, so 3 are converted. The fourth byte of each pixel is
    // dropped.
    const size_t n = std::min(pixels.size() / 4, out.size() / 3);
    const uint8_t* s = pixels.data();
    uint8_t* d = out.data();
    if (bgra) {
        for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    } else {
        for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
            // RGBA input has red first, so the outer two channels swap places.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
}

std::expected<void, std::string> VirtualCamera::send(std::span<const uint8_t> pixels, bool bgra) {
    // The size must match exactly, with no row padding: 1280x720 needs 3686400 bytes. A mismatch
    // returns before the buffer or the camera is touched.
    const size_t expected = size_t{width_} * height_ * 4;
    if (pixels.size() != expected)
        return std::unexpected(fmt::format("vcam size mismatch {} != {}", pixels.size(), expected));
    convert_to_bgr24(pixels, bgra, frame_);
    // The entry point returns nothing, so success means that the frame was handed over, not that
    // it was shown.
    send_(camera_, frame_.data());
    return {};
}

}  // namespace mirun::platform::vcam
