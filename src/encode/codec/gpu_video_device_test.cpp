/*
 * Runs the same generated pictures through the gpu video device and through MemoryVideoDevice, and
 * compares the resulting bytes with a small tolerance. The memory device's result is the reference
 * in both directions, BGRA to NV12 and back. One helper makes the input, another runs a whole
 * conversion including texture, processor and readback, so a comparison differs only in the device
 * passed in. Two further tests cover sharing textures with the gpu layer, refusing unsuitable
 * ones, and the errors given when there is no device.
 */
#include "encode/codec/gpu_video_device.hpp"

#include <gtest/gtest.h>

#include "encode/codec/hw_test_util.hpp"

namespace mirun::encode::hw {
namespace {

namespace gpu = platform::gpu;
using testing::bgra_texture;
using testing::read;

// Blue ramps along x, green along y and red along the diagonal, so swapped channels or axes change
// the bytes. Both sides must be at least 2, because the ramps divide by w - 1 and h - 1. At w =
// 64, column 32 gets 32 * 255 / 63 = 129 and column 63 gets 255.
Bytes gradient(uint32_t w, uint32_t h) {
    Bytes px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
            p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h - 2));
            p[3] = 255;
        }
    return px;
}

// A size mismatch is reported but does not stop the function, so the loop covers only the length
// both buffers have.
int max_difference(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// The gradient through one device's BGRA -> NV12 blit: the NV12 bytes.
Bytes to_nv12(std::shared_ptr<HwDevice> device, uint32_t w, uint32_t h, std::optional<SourceRect> crop, uint32_t ow,
              uint32_t oh) {
    auto input = bgra_texture(*device, w, h, gradient(w, h));
    // Two slices, with the blit aimed at slice 1, so a device that ignored the slice index would
    // not pass.
    auto surface = device->create_texture(ow, oh, kDxgiNv12, 2);
    EXPECT_TRUE(surface.has_value());
    auto vp = HwVideoProcessor::create(device, w, h, ow, oh);
    EXPECT_TRUE(vp.has_value());
    // The EXPECT checks above do not end the function, so this return keeps the dereferences below
    // from touching a failed result.
    if (!input || !surface || !vp) return {};
    (*vp)->source_rect = crop;
    auto r = process_bgra_to_nv12(**vp, *device, *input, **surface, 1);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return read(*device, **surface, 1);
}

TEST(GpuVideoDevice, BgraToNv12MatchesTheMemoryDevice) {
    MIRUN_GPU_VIDEO_DEVICE_OR_SKIP(gpu_device);
    auto memory = std::make_shared<MemoryVideoDevice>();
    struct Case {
        uint32_t w, h;
        std::optional<SourceRect> crop;
        uint32_t ow, oh;
    };
    // A crop is left, top, width, height: {13, 7, 51, 33} covers columns 13 to 63 and rows 7 to
    // 39.
    const Case cases[] = {
        {64, 48, std::nullopt, 64, 48},       // one to one
        {99, 75, std::nullopt, 50, 38},       // odd source, scaled down
        {128, 96, SourceRect{13, 7, 51, 33}, 64, 48},  // odd crop, scaled up
        {97, 61, SourceRect{1, 2, 95, 57}, 96, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} -> {}x{}", c.w, c.h, c.ow, c.oh));
        const Bytes want = to_nv12(memory, c.w, c.h, c.crop, c.ow, c.oh);
        const Bytes got = to_nv12(gpu_device, c.w, c.h, c.crop, c.ow, c.oh);
        // Must be fatal: got[0] below needs a non-empty buffer. A 64x48 output is 64 * 48 * 3 / 2
        // = 4608 bytes.
        ASSERT_EQ(got.size(), size_t(c.ow) * c.oh * 3 / 2);
        EXPECT_LE(max_difference(got, want), 2);
        // Not a flat picture: the comparison means something.
        EXPECT_GT(max_difference(got, Bytes(got.size(), got[0])), 100);
    }
}

TEST(GpuVideoDevice, Nv12ToBgraMatchesTheMemoryDeviceInEveryColourSpace) {
    MIRUN_GPU_VIDEO_DEVICE_OR_SKIP(gpu_device);
    auto memory = std::make_shared<MemoryVideoDevice>();
    // The same NV12 bytes on both devices; the 52-row surface is taller than the 48-row picture,
    // as a decoder's aligned surfaces are.
    const Bytes picture = to_nv12(memory, 64, 52, std::nullopt, 64, 52);
    struct Case {
        uint32_t in_w, in_h, out_w, out_h;
    };
    // The first two sizes read 48 of the 52 rows, which shows whether chroma is found by the
    // surface height and not the picture height. The last reads the whole surface and shrinks it.
    const Case sizes[] = {{64, 48, 64, 48}, {64, 48, 96, 72}, {64, 52, 40, 26}};
    for (const auto& size : sizes)
        for (bool full : {true, false})
            for (bool bt709 : {true, false}) {
                SCOPED_TRACE(fmt::format("{}x{} -> {}x{} full={} bt709={}", size.in_w, size.in_h, size.out_w,
                                         size.out_h, full, bt709));
                Bytes out[2];
                int i = 0;
                // The order matters: out[0] is the memory device's reference and out[1] the gpu
                // result.
                for (std::shared_ptr<HwDevice> device : {std::shared_ptr<HwDevice>(memory),
                                                         std::shared_ptr<HwDevice>(gpu_device)}) {
                    auto nv12 = device->create_texture(64, 52, kDxgiNv12, 1);
                    ASSERT_TRUE(nv12.has_value());
                    ASSERT_TRUE(device->upload(**nv12, 0, picture.data(), 64).has_value());
                    auto vp = HwVideoProcessor::create(device, size.in_w, size.in_h, size.out_w, size.out_h);
                    ASSERT_TRUE(vp.has_value());
                    auto bgra = process_nv12_to_bgra(**vp, *device, **nv12, 0, full, bt709);
                    ASSERT_TRUE(bgra.has_value()) << bgra.error().text();
                    out[i++] = read(*device, **bgra);
                }
                EXPECT_LE(max_difference(out[1], out[0]), 2);
            }
}

TEST(GpuVideoDevice, WrapsCompositorTexturesAndHandsOutDrawableOnes) {
    MIRUN_GPU_VIDEO_DEVICE_OR_SKIP(device);
    const gpu::DevicePtr& g = device->gpu();
    const Bytes px = gradient(32, 16);
    auto own = g->create_texture({32, 16, gpu::Format::bgra8, gpu::Usage::gpu, gpu::kBindShaderResource, 0},
                                 px.data(), 32 * 4);
    ASSERT_TRUE(own.has_value());
    auto wrapped = device->wrap(*own);
    ASSERT_TRUE(wrapped.has_value());
    // Equality is exact here, unlike after a blit, because no colour arithmetic takes place.
    EXPECT_EQ(read(*device, **wrapped), px);

    auto r8 = g->create_texture({32, 16, gpu::Format::r8, gpu::Usage::gpu, gpu::kBindShaderResource, 0});
    ASSERT_FALSE(device->wrap(*r8).has_value());
    EXPECT_EQ(device->wrap(*r8).error().text(), "not a BGRA texture (0x80070057)");

    // What the decoder direction returns is an ordinary BGRA texture the compositor can sample.
    auto nv12 = *device->create_texture(32, 16, kDxgiNv12, 1);
    auto vp = HwVideoProcessor::create(device, 32, 16, 32, 16);
    auto bgra = process_nv12_to_bgra(**vp, *device, *nv12, 0, true, true);
    ASSERT_TRUE(bgra.has_value());
    const auto& slice = static_cast<const GpuVideoTexture&>(**bgra).slice_texture(0);
    EXPECT_EQ(slice->desc().format, gpu::Format::bgra8);
    EXPECT_TRUE(g->create_shader_view(slice).has_value());

    // Textures of another device are refused, not misread.
    MemoryTexture foreign(32, 16, kDxgiBgra, 1);
    // The input view is made before the output view, so the foreign texture is what the error
    // names.
    auto foreign_run = process_bgra_to_nv12(**vp, *device, foreign, *nv12, 0);
    ASSERT_FALSE(foreign_run.has_value());
    EXPECT_EQ(foreign_run.error().text(), "bad input view (0x80070057)");
    // NV12 keeps one chroma pair per 2x2 pixels, so an odd width such as 31 is refused.
    EXPECT_FALSE(device->create_texture(31, 16, kDxgiNv12, 1).has_value());
}

TEST(GpuVideoDevice, WithoutAGpuDeviceTheHardwarePathsFailForTheirFallbacks) {
    EXPECT_EQ(video_device_for(nullptr), nullptr);
    auto enc = Encoder::new_hw_texture(video_device_for(nullptr), 64, 64, 64, 64, 30, 1'000'000);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().message(), "Failed to get immediate context: no device");
    auto dec = Decoder::new_hw(video_device_for(nullptr), nullptr, true);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().message(), "GetImmediateContext failed");
    // Comes after the null-device checks so that those still run on a machine without a gpu
    // device.
    MIRUN_GPU_VIDEO_DEVICE_OR_SKIP(device);
    EXPECT_NE(std::dynamic_pointer_cast<GpuVideoDevice>(video_device_for(device->gpu())), nullptr);
}

}  // namespace
}  // namespace mirun::encode::hw
