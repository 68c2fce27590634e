#pragma once
// The per-user registration of the virtual camera, so that programs reading cameras list it: the
// camera's class with the path of its library, and its entry among the video input devices. Run
// once at every start; a failure never stops the program.
#include <expected>
#include <filesystem>
#include <string>

namespace mirun::capture {

inline constexpr const char* kCameraClsid = "{AEF3B972-5FA5-4647-9571-358EB472BC9E}";
inline constexpr const char* kVideoInputCategory = "{860BB310-5D01-11d0-BD3B-00A0C911CE86}";
inline constexpr const char* kCameraFriendlyName = "MirunVirtualCamera";

// True when something was written now, false when every value was already in place.
std::expected<bool, std::string> register_virtual_camera();
// The same for the camera library found from `exe_dir`.
std::expected<bool, std::string> register_virtual_camera(const std::filesystem::path& exe_dir);
// Deletes both per-user trees; the first error stops it.
std::expected<void, std::string> remove_virtual_camera_registration();

}  // namespace mirun::capture
