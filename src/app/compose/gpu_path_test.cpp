#include "app/compose/gpu_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/compose/draw.hpp"
#include "app/compose/key_color.hpp"
#include "app/compose/reference_scene.hpp"
#include "app/state/state.hpp"
#include "encode/codec/gpu_video_device.hpp"
#include "render/gpu_compositor.hpp"

namespace mirun::app {
namespace {

render::D3dDevice test_device() {
    static render::D3dDevice d = [] {
        auto r = render::create_d3d11_device();
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : nullptr;
    }();
    return d;
}

// The CPU picture bounds the GPU one pixel by pixel: bilinear filtering lands between the nearest
// texels the CPU took around the same place, so each GPU channel must lie within the range of
// the CPU channel over a small window. The opaque canvas background makes both pictures opaque
// everywhere, which leaves the alpha rules (every drawn pixel opaque, badge alpha maximum) out.
TEST(GpuPath, ReferenceSceneDiffersFromTheCpuPathOnlyByFiltering) {
    auto scene = testing::reference_scene();
    const uint32_t W = scene.W, H = scene.H;

    std::vector<uint8_t> cpu(size_t{W} * H * 4, 0), cpu_hit(size_t{W} * H, 255);
    CpuComposeInputs in;
    in.layers = &scene.layers;
    in.canvas_bg = scene.canvas_bg;
    in.frame_of = [&](const std::string& n) -> const base::VideoFrame* {
        auto it = scene.frames.find(n);
        return it == scene.frames.end() ? nullptr : &it->second;
    };
    in.badges = &scene.badges;
    composite_layers_cpu({cpu.data(), W, H}, cpu_hit.data(), in);
    draw_overlays_cpu({cpu.data(), W, H}, scene.layers, scene.cards, scene.card_offset_y);

    std::unordered_map<std::string, render::PixelBuffer> copies;
    auto sources = collect_layer_sources(scene.layers, false, {}, scene.frames, copies);
    ASSERT_EQ(sources.size(), scene.layers.size());
    std::unordered_map<std::string, BadgeEntry> badges;
    for (const auto& [id, b] : scene.badges)
        badges[id] = BadgeEntry{b.show, b.size, b.off_x, b.off_y,
                                render::Bitmap{b.bitmap.pixels, b.bitmap.width, b.bitmap.height}};
    std::unordered_map<std::string, render::NamecardBitmap> cards;
    for (const auto& [name, c] : scene.cards)
        cards[name] = render::NamecardBitmap{c.bitmap.pixels, c.bitmap.width, c.bitmap.height, c.anchor};
    DrawListInputs din;
    din.layers = scene.layers;
    din.sources = sources;
    din.namecards = &cards;
    din.namecard_offset_y = scene.card_offset_y;
    din.peer_badges = &badges;
    din.canvas = {W, H};
    din.speak_color = speak_color;
    auto list = build_gpu_layer_list(din);

    auto dev = test_device();
    ASSERT_TRUE(dev);
    auto g = render::GpuCompositor::create("reference", W, H, dev, false);
    ASSERT_TRUE(g) << g.error();
    auto& gpu = **g;
    gpu.clear_color = {scene.canvas_bg[0] / 255.f, scene.canvas_bg[1] / 255.f, scene.canvas_bg[2] / 255.f, 1};
    ASSERT_TRUE(gpu.render(list.draws));
    auto out = gpu.readback_output(gpu.out_tex());
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(gpu.render_hit_mask(list.draws, list.hit_indices));
    auto hit = gpu.readback_hit_mask();
    ASSERT_TRUE(hit) << hit.error();
    ASSERT_EQ(hit->size(), cpu_hit.size());

    auto window = [&](uint32_t x, uint32_t y, int r, auto&& visit) {
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
                int xx = static_cast<int>(x) + dx, yy = static_cast<int>(y) + dy;
                if (xx >= 0 && yy >= 0 && xx < static_cast<int>(W) && yy < static_cast<int>(H))
                    visit(size_t(yy) * W + size_t(xx));
            }
    };
    size_t colour_off = 0, hit_off = 0, checked = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const size_t i = size_t{y} * W + x;
            std::array<int, 4> lo{255, 255, 255, 255}, hi{0, 0, 0, 0};
            window(x, y, 2, [&](size_t j) {
                for (int c = 0; c < 4; ++c) {
                    lo[c] = std::min<int>(lo[c], cpu[j * 4 + c]);
                    hi[c] = std::max<int>(hi[c], cpu[j * 4 + c]);
                }
            });
            // Across a hard edge (a key or mask boundary, a band of the pattern wrapping) the
            // filtered colour mixes both sides, and a mixed colour may escape the key.
            bool hard = false;
            for (int c = 0; c < 4; ++c) hard |= hi[c] - lo[c] > 48;
            if (!hard) {
                ++checked;
                bool ok = true;
                // Half the steepest texel step of the pattern: the window's edge texels blend
                // with the ones just outside it.
                for (int c = 0; c < 4; ++c) ok &= out->data[i * 4 + c] >= lo[c] - 6 && out->data[i * 4 + c] <= hi[c] + 6;
                if (!ok && ++colour_off <= 10) ADD_FAILURE() << "colour at " << x << "," << y;
            }
            // A mask edge may fall one pixel either way; elsewhere the owners agree.
            bool seen = false;
            window(x, y, 1, [&](size_t j) { seen |= cpu_hit[j] == (*hit)[i]; });
            if (!seen) ++hit_off;
        }
    EXPECT_EQ(colour_off, 0u);
    EXPECT_EQ(hit_off, 0u);
    EXPECT_GT(checked, size_t{W} * H / 2) << "too few pixels away from edges to tell";
}

TEST(GpuPath, LayerSourcesKeepUnchangedCopiesAndSkipHiddenPeers) {
    std::vector<LayerState> layers{default_layer(LayerKind::peer, "peer:x", 0),
                                   default_layer(LayerKind::image, "image:0", 0),
                                   default_layer(LayerKind::peer, "peer:hidden", 0),
                                   default_layer(LayerKind::spout_sender, "own hidden", 0),
                                   default_layer(LayerKind::spout_sender, "no picture", 0)};
    layers[2].visible = layers[3].visible = false;
    auto frame = [](uint8_t v, uint32_t format) {
        return base::VideoFrame{std::vector<uint8_t>(4 * 4 * 4, v), 4, 4, format};
    };
    std::unordered_map<std::string, base::VideoFrame> frames{{"peer:x", frame(1, base::kFormatBgra)},
                                                             {"image:0", frame(2, base::kFormatRgba)},
                                                             {"peer:hidden", frame(3, base::kFormatBgra)},
                                                             {"own hidden", frame(4, base::kFormatBgra)}};
    std::unordered_map<std::string, render::PixelBuffer> copies;
    auto pixels = [](const LayerSourceItem& item) { return std::get<SharedPixelsSource>(item.source); };

    auto first = collect_layer_sources(layers, false, {}, frames, copies);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].layer_index, 0u);
    EXPECT_EQ(first[1].layer_index, 1u);
    EXPECT_TRUE(pixels(first[0]).bgra);
    EXPECT_FALSE(pixels(first[1]).bgra);
    EXPECT_NE(pixels(first[0]).key, pixels(first[1]).key);

    auto with_hidden = collect_layer_sources(layers, true, {}, frames, copies);
    ASSERT_EQ(with_hidden.size(), 3u);
    EXPECT_EQ(with_hidden[2].layer_index, 3u) << "hidden own layers only, never hidden peers";
    // Unchanged bytes keep their buffer, so the compositor does not upload them again.
    EXPECT_EQ(pixels(with_hidden[0]).pixels, pixels(first[0]).pixels);

    frames.at("peer:x").data[5] = 9;
    auto changed = collect_layer_sources(layers, false, {}, frames, copies);
    EXPECT_NE(pixels(changed[0]).pixels, pixels(first[0]).pixels);
    EXPECT_EQ((*pixels(changed[0]).pixels)[5], 9);
    EXPECT_EQ(pixels(changed[1]).pixels, pixels(first[1]).pixels);
    EXPECT_EQ(copies.size(), 2u) << "the hidden layer's copy went with it";
}

// A peer's hardware-decoded picture exists only on the GPU: the key tick reads it back to find its
// key colour, and the render makes that colour transparent. A blue backdrop would read as red if
// the readback's byte order were lost, and the pale subject has no key colour read either way.
TEST(GpuPath, KeyColourOfADecodedTextureIsFoundByReadbackAndKeyedOut) {
    if (!test_device()) GTEST_SKIP();
    constexpr uint32_t W = 64, H = 48;
    auto path = GpuRenderPath::start("decoded key", {W, H}, false);
    ASSERT_TRUE(path) << path.error();
    std::vector<uint8_t> px(size_t{W} * H * 4);
    auto subject = [](uint32_t x, uint32_t y) { return x >= 20 && x < 44 && y >= 12 && y < 36; };
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t* p = px.data() + (size_t{y} * W + x) * 4;  // B, G, R, A
            if (subject(x, y)) p[0] = 180, p[1] = 200, p[2] = 220, p[3] = 255;
            else p[0] = 255, p[1] = 10, p[2] = 0, p[3] = 255;
        }
    namespace gpu = platform::gpu;
    auto tex = (*path)->device()->create_texture({W, H, gpu::Format::bgra8, gpu::Usage::gpu, gpu::kBindShaderResource, 0},
                                                 px.data(), W * 4);
    ASSERT_TRUE(tex) << tex.error();
    encode::hw::GpuVideoDevice video((*path)->device());
    auto wrapped = video.wrap(*tex);
    ASSERT_TRUE(wrapped.has_value());

    auto state = SharedState::create();
    LayerState peer = default_layer(LayerKind::peer, "peer:p", 0);
    peer.rect = {0, 0, 1, 1};
    peer.border_width = 0;
    peer.chroma = true;
    state->layers.lock()->push_back(peer);
    state->compose.decoded_textures.lock()->insert_or_assign("peer:p", DecodedTexture{*wrapped, W, H});

    key_color_readback(*state, [&](const std::string& name) -> std::expected<base::VideoFrame, std::string> {
        return (*path)->readback_decoded(state->compose.decoded_textures.lock()->at(name));
    });
    auto snapshot = *state->layers.lock();
    EXPECT_TRUE(snapshot[0].chroma_auto);
    EXPECT_EQ(snapshot[0].auto_key, 2) << "blue";

    std::unordered_map<std::string, DecodedTexture> decoded{{"peer:p", DecodedTexture{*wrapped, W, H}}};
    (*path)->collect(snapshot, decoded, {}, false);
    (*path)->render(*state, snapshot, ShareShape::off, {});
    ASSERT_EQ((*path)->last_list().draws.size(), 1u);
    ASSERT_TRUE((*path)->last_list().draws[0].device_texture) << "drawn from the texture, not a copy";
    auto& gpu_out = (*path)->compositor();
    auto out = gpu_out.readback_output(gpu_out.out_tex());
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->width, W);
    size_t keyed = 0, kept = 0, backdrop = 0, inside = 0;
    for (uint32_t y = 2; y + 2 < H; ++y)
        for (uint32_t x = 2; x + 2 < W; ++x) {
            const uint8_t a = out->data[(size_t{y} * W + x) * 4 + 3];
            bool in = x >= 22 && x < 42 && y >= 14 && y < 34, out_of = x < 18 || x >= 46 || y < 10 || y >= 38;
            if (in) ++inside, kept += a == 255;
            if (out_of) ++backdrop, keyed += a == 0;
        }
    EXPECT_EQ(kept, inside) << "the subject stays opaque";
    EXPECT_EQ(keyed, backdrop) << "the blue backdrop is transparent";
}

}  // namespace
}  // namespace mirun::app
