#pragma once
// The virtual camera: a camera library loaded at run time from the program's folder, driven through
// its three entry points (create, send one BGR24 frame, delete). Frames arrive as 32-bit BGRA or
// RGBA and are converted into one reused BGR24 buffer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirun::platform::vcam {

// The library's file name on this platform.
inline constexpr const char* kLibraryFile = "softcam.so";

// The camera library beside `exe_dir`, in its vcam folder, or in the two vendor folders above it,
// first found first; nothing when none exists.
std::optional<std::filesystem::path> find_softcam(const std::filesystem::path& exe_dir);
// The same from the running executable's folder.
std::optional<std::filesystem::path> find_softcam();
// The running executable's folder, or nothing when it cannot be read.
std::optional<std::filesystem::path> executable_dir();

// The v4l2loopback devices in `dev_dir` (video*), in name order: where the camera goes.
std::vector<std::filesystem::path> loopback_devices(const std::filesystem::path& dev_dir = "/dev");

// What the user is told when no camera could be made, in this platform's terms: the camera
// needs a v4l2loopback device that no other program holds, and the text says how to get one.
std::string setup_advice();
// The same for a given folder of video devices.
std::string setup_advice(const std::filesystem::path& dev_dir);

class VirtualCamera {
public:
    // Loads the library found by find_softcam and creates a camera of the given size and rate.
    static std::expected<VirtualCamera, std::string> create(uint32_t width, uint32_t height, float fps);
    // The same with a given library file.
    static std::expected<VirtualCamera, std::string> open(const std::filesystem::path& library, uint32_t width,
                                                          uint32_t height, float fps);
    VirtualCamera(VirtualCamera&& o) noexcept;
    VirtualCamera& operator=(VirtualCamera&& o) noexcept;
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;
    // Deletes the camera, then unloads the library.
    ~VirtualCamera();

    // `pixels` holds height rows of width x 4 bytes, B G R A when `bgra`, else R G B A.
    std::expected<void, std::string> send(std::span<const uint8_t> pixels, bool bgra);
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    VirtualCamera() = default;
    void release();

    using DeleteFn = void (*)(void*);
    using SendFn = void (*)(void*, const void*);
    std::vector<uint8_t> frame_;
    DeleteFn delete_ = nullptr;
    SendFn send_ = nullptr;
    void* library_ = nullptr;
    void* camera_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

// The BGR24 conversion of `pixels` (B G R A when `bgra`, else R G B A) into `out` (width x height x 3).
void convert_to_bgr24(std::span<const uint8_t> pixels, bool bgra, std::span<uint8_t> out);

}  // namespace mirun::platform::vcam
