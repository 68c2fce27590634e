/*
 * Holds the one process-wide CameraBackend and forwards open, spawn and list calls to it. Each
 * call works on its own copy, and an entry that was not supplied gives an error text instead of a
 * call to an empty function.
 */
#include "app/sources/camera_source.hpp"

#include <mutex>

namespace mirun::app::sources {
namespace {
std::mutex g_mu;
CameraBackend g_backend;
// Returns a copy so that g_mu is released before the call: opening a camera may block for seconds.
CameraBackend backend() {
    std::lock_guard lock(g_mu);
    return g_backend;
}
}  // namespace

void set_camera_backend(CameraBackend b) {
    std::lock_guard lock(g_mu);
    g_backend = std::move(b);
}

std::expected<std::unique_ptr<CameraCapture>, std::string> open_camera_source(uint32_t index, bool selected) {
    auto b = backend();
    if (!b.open) return std::unexpected(std::string("camera capture is not available"));
    return b.open(index, selected);
}

std::expected<std::unique_ptr<CutoutWorker>, std::string> spawn_camcut_worker() {
    auto b = backend();
    if (!b.spawn_cutout) return std::unexpected(std::string("person cut-out is not available"));
    return b.spawn_cutout();
}

std::expected<std::vector<std::string>, std::string> list_camera_labels() {
    auto b = backend();
    if (!b.list) return std::unexpected(std::string("camera capture is not available"));
    return b.list();
}

}  // namespace mirun::app::sources
