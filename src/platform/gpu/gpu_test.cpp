/*
 * Exercises the GPU layer through its public calls: telling software renderers by name, uploading,
 * copying and reading back textures, reporting shader compile errors, and sharing a texture
 * between devices. The tests reuse one lazily created device, and texture contents are checked
 * through a staging copy whose row padding is stripped. The sharing test adds a second device and
 * a second thread, and follows a handle until its producer releases the texture.
 */
#include "platform/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mirun::platform::gpu {
namespace {

// A failed creation is reported on the first call only; later calls return the same null pointer.
DevicePtr device() {
    static DevicePtr d = [] {
        auto r = Device::create();
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : nullptr;
    }();
    return d;
}

// Copies src into a staging texture of the same size and joins its rows without padding, so the
// result compares directly with tightly packed bytes.
std::vector<uint8_t> read_all(Device& d, const TexturePtr& src) {
    TextureDesc sd = src->desc();
    sd.usage = Usage::staging;
    sd.bind = 0;
    sd.misc = 0;
    auto st = d.create_texture(sd);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(d.copy_texture(**st, *src).has_value());
    auto m = d.map_read(**st);
    const uint32_t row = sd.width * bytes_per_pixel(sd.format);
    EXPECT_GE(m->row_pitch, row);
    std::vector<uint8_t> out;
    // Just the pixel bytes of a row are kept: 3 pixels of 4 bytes give 12 bytes out of a pitch of
    // 256.
    for (uint32_t y = 0; y < sd.height; ++y) out.insert(out.end(), m->data + y * m->row_pitch, m->data + y * m->row_pitch + row);
    return out;
}

// The Radeon entry contains "LLVM" yet is hardware, so that word alone must not count as a match.
TEST(GpuAdapters, SoftwareRenderersAreToldByName) {
    struct Case {
        const char* name;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"SwiftShader Device (Subzero)", true},
        {"Google SwiftShader", true},
        {"Software Rasterizer", true},
        {"D3D12 (Microsoft Basic Render Driver)", true},
        {"Mesa Intel(R) UHD Graphics 770 (ADL-S GT1)", false},
        {"NVIDIA GeForce RTX 4070/PCIe/SSE2", false},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"virgl (Mesa Intel(R) UHD Graphics)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.name), c.software) << c.name;
    // On a machine where EGL cannot start the list is empty and this loop checks nothing.
    for (const auto& a : enumerate_adapters()) EXPECT_EQ(a.software, is_software_renderer(a.name)) << a.name;
}

TEST(GpuDevice, UploadsCopiesAndReadsBackBytesTopRowFirstWithSubImages) {
    auto d = device();
    ASSERT_TRUE(d);
    // 3 x 2, not a multiple of the staging alignment, so the mapped pitch is padded.
    std::vector<uint8_t> px(3 * 2 * 4);
    // The largest value is 23 * 7 = 161, so nothing wraps and a swapped channel or row shows up.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
    for (Format f : {Format::bgra8, Format::rgba8}) {
        auto t = d->create_texture({3, 2, f, Usage::gpu, kBindShaderResource | kBindRenderTarget, 0}, px.data(), 12);
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(read_all(*d, *t), px);
        // Sub-image: the lower right pixel only.
        const uint8_t one[4] = {1, 2, 3, 4};
        // Box ends are exclusive, so this is pixel (2, 1), at bytes 1 * 12 + 2 * 4 = 20 to 23.
        ASSERT_TRUE(d->update_texture(**t, one, 4, Box{2, 1, 3, 2}).has_value());
        auto got = read_all(*d, *t);
        EXPECT_EQ(std::vector<uint8_t>(got.end() - 4, got.end()), std::vector<uint8_t>(one, one + 4));
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end() - 4), std::vector<uint8_t>(px.begin(), px.end() - 4));
        // GPU to GPU copy keeps the bytes.
        auto t2 = d->create_texture({3, 2, f, Usage::gpu, kBindShaderResource, 0});
        ASSERT_TRUE(d->copy_texture(**t2, **t).has_value());
        EXPECT_EQ(read_all(*d, *t2), got);
    }
    // Rows of 3 bytes would be misread under GL's default 4-byte row alignment.
    std::vector<uint8_t> r8 = {9, 8, 7, 6, 5, 4};
    auto t = d->create_texture({3, 2, Format::r8, Usage::gpu, kBindRenderTarget, 0}, r8.data(), 3);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(read_all(*d, *t), r8);
}

TEST(GpuDevice, CompileErrorsCarryTheCompilerLog) {
    auto d = device();
    auto bad = d->compile("vec4 ps() { return undefined_thing; }", "ps", ShaderStage::pixel);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().system, "E_FAIL (0x80004005)");
    EXPECT_NE(bad.error().log.find("undefined_thing"), std::string::npos) << bad.error().log;
}

TEST(GpuDevice, SharedHandleOpensTheSameTextureOnAnotherDeviceUntilReleased) {
    auto a = device();
    auto b = Device::create();
    ASSERT_TRUE(b.has_value());
    std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8};
    auto t = a->create_texture({2, 1, Format::bgra8, Usage::gpu, kBindShaderResource, kMiscShared}, px.data(), 8);
    ASSERT_TRUE(t.has_value());
    auto h = a->shared_handle(**t);
    ASSERT_TRUE(h.has_value());
    // Submits the upload before another context reads the texture.
    a->flush();
    auto opened = (*b)->open_shared(*h);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(read_all(**b, *opened), px);
    // Opened from another thread too: the device lock moves the context between threads.
    std::vector<uint8_t> from_thread;
    std::thread th([&] { from_thread = read_all(**b, *opened); });
    th.join();
    EXPECT_EQ(from_thread, px);
    EXPECT_TRUE(shared_handle_alive(*h));
    // Dropping the producer's reference runs the texture's destructor, which unregisters the
    // handle, while opened still holds the storage.
    t->reset();
    EXPECT_FALSE(shared_handle_alive(*h));
    EXPECT_FALSE((*b)->open_shared(*h).has_value());
    // The opener's reference stays readable after the producer let go.
    EXPECT_EQ(read_all(**b, *opened), px);
}

}  // namespace
}  // namespace mirun::platform::gpu
