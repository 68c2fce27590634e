#pragma once
// Tests' view of the recording camera library (build/vcam-stub): it stays loaded while this
// handle lives, so its record outlives each camera's own load and unload.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/vcam/vcam.hpp"

namespace mirun::platform::vcam {

struct VcamStubStats {
    int created, deleted, live, refused, last_width, last_height;
    float last_fps;
    uint64_t frames;
};

inline std::filesystem::path vcam_stub_path() {
    const char* dir = std::getenv("MIRUN_TEST_BUILD_DIR");
    return std::filesystem::path(dir ? dir : ".") / "vcam-stub" / kLibraryFile;
}

// Whether `bgr` holds the B, G, R bytes of every BGRA pixel of `bgra`.
inline bool same_as_bgr(const std::vector<uint8_t>& bgra, const std::vector<uint8_t>& bgr) {
    if (bgr.size() != bgra.size() / 4 * 3) return false;
    for (size_t i = 0, j = 0; i + 3 < bgra.size(); i += 4, j += 3)
        if (bgr[j] != bgra[i] || bgr[j + 1] != bgra[i + 1] || bgr[j + 2] != bgra[i + 2]) return false;
    return true;
}

class VcamStub {
public:
    VcamStub() : handle_(dlopen(vcam_stub_path().c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_) call<void (*)()>("vcam_stub_reset")();
    }
    ~VcamStub() {
        if (handle_) dlclose(handle_);
    }
    VcamStub(const VcamStub&) = delete;
    VcamStub& operator=(const VcamStub&) = delete;
    bool loaded() const { return handle_ != nullptr; }
    VcamStubStats stats() const {
        VcamStubStats s{};
        call<void (*)(VcamStubStats*)>("vcam_stub_stats")(&s);
        return s;
    }
    std::vector<uint8_t> last_frame() const {
        auto f = call<size_t (*)(uint8_t*, size_t)>("vcam_stub_last_frame");
        std::vector<uint8_t> out(f(nullptr, 0));
        f(out.data(), out.size());
        return out;
    }
    void set_delay_ms(int ms) const { call<void (*)(int)>("vcam_stub_set_delay_ms")(ms); }
    // Cameras of the stub, for the outputs under test.
    static std::expected<VirtualCamera, std::string> open(uint32_t w, uint32_t h, float fps) {
        return VirtualCamera::open(vcam_stub_path(), w, h, fps);
    }

private:
    template <class F>
    F call(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    void* handle_;
};

}  // namespace mirun::platform::vcam
