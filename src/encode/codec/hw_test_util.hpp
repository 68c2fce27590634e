#pragma once
// Tests of the video paths run on both video devices: the memory one and the gpu-layer one.
#include <gtest/gtest.h>

#include <cstring>

#include "encode/codec/gpu_video_device.hpp"

namespace mirun::encode::hw::testing {

// The gpu-layer video device, or why there is none (EGL cannot start on this machine).
inline std::expected<std::shared_ptr<GpuVideoDevice>, std::string> gpu_video_device() {
    static auto device = []() -> std::expected<std::shared_ptr<GpuVideoDevice>, std::string> {
        auto d = platform::gpu::Device::create();
        if (!d) return std::unexpected(d.error());
        return std::make_shared<GpuVideoDevice>(*d);
    }();
    return device;
}

#define MIRUN_GPU_VIDEO_DEVICE_OR_SKIP(var)                                                             \
    auto var##_or = ::mirun::encode::hw::testing::gpu_video_device();                                 \
    if (!var##_or) GTEST_SKIP() << "EGL cannot start here, gpu video device untested: " << var##_or.error(); \
    auto var = *var##_or

inline std::shared_ptr<HwTexture> bgra_texture(HwDevice& device, uint32_t w, uint32_t h, const Bytes& pixels) {
    auto t = device.create_texture(w, h, kDxgiBgra, 1);
    EXPECT_TRUE(t.has_value());
    if (!t) return nullptr;
    EXPECT_TRUE(device.upload(**t, 0, pixels.data(), size_t(w) * 4).has_value());
    return *t;
}

inline std::shared_ptr<HwTexture> bgra_texture(HwDevice& device, uint32_t w, uint32_t h, const uint8_t bgra[4]) {
    Bytes px(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&px[i * 4], bgra, 4);
    return bgra_texture(device, w, h, px);
}

// One slice in the read_back layout, tight rows.
inline Bytes read(HwDevice& device, const HwTexture& texture, uint32_t slice = 0) {
    auto m = device.read_back(texture, slice);
    EXPECT_TRUE(m.has_value()) << m.error().text();
    if (!m) return {};
    return m->bytes;
}

}  // namespace mirun::encode::hw::testing
