// A camera library of the same three entry points that records what it is given, for tests. Like
// a real camera it refuses a second camera while one exists. Extra entry points let a test read
// the record and slow the sends down.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

struct VcamStubStats {
    int created;
    int deleted;
    int live;
    int refused;
    int last_width;
    int last_height;
    float last_fps;
    uint64_t frames;
};

namespace {

struct Camera {
    int width, height;
};

std::mutex mu;
VcamStubStats stats{};
std::vector<uint8_t> last_frame;
int delay_ms = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* scCreateCamera(int width, int height, float fps) {
    std::lock_guard lock(mu);
    if (stats.live > 0 || width <= 0 || height <= 0) {
        ++stats.refused;
        return nullptr;
    }
    ++stats.created;
    ++stats.live;
    stats.last_width = width;
    stats.last_height = height;
    stats.last_fps = fps;
    return new Camera{width, height};
}

__attribute__((visibility("default"))) void scSendFrame(void* camera, const void* bgr) {
    int delay;
    {
        std::lock_guard lock(mu);
        delay = delay_ms;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto* c = static_cast<Camera*>(camera);
    std::lock_guard lock(mu);
    const auto* p = static_cast<const uint8_t*>(bgr);
    last_frame.assign(p, p + size_t(c->width) * size_t(c->height) * 3);
    ++stats.frames;
}

__attribute__((visibility("default"))) void scDeleteCamera(void* camera) {
    // A slow release shows whether a new camera waits for the old one to be gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    delete static_cast<Camera*>(camera);
    ++stats.deleted;
    --stats.live;
}

__attribute__((visibility("default"))) void vcam_stub_stats(VcamStubStats* out) {
    std::lock_guard lock(mu);
    *out = stats;
}

__attribute__((visibility("default"))) size_t vcam_stub_last_frame(uint8_t* out, size_t capacity) {
    std::lock_guard lock(mu);
    size_t n = std::min(capacity, last_frame.size());
    if (out) std::memcpy(out, last_frame.data(), n);
    return last_frame.size();
}

__attribute__((visibility("default"))) void vcam_stub_set_delay_ms(int ms) {
    std::lock_guard lock(mu);
    delay_ms = ms;
}

__attribute__((visibility("default"))) void vcam_stub_reset() {
    std::lock_guard lock(mu);
    stats = {};
    last_frame.clear();
    delay_ms = 0;
}
}
