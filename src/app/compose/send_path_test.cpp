// The compositor's send path: the draw list's local layers through the send composite to the
// publisher, drawn by the GPU path's second compositor ("Mirun Local") and by the CPU path's drawing
// alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>

#include "app/compose/alpha_pack.hpp"
#include "app/compose/band_pool.hpp"
#include "app/compose/cpu_send.hpp"
#include "app/compose/gpu_draw_list.hpp"
#include "app/layers/canvas.hpp"
#include "app/output/send_composite.hpp"
#include "app/output/send_composite_test_support.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

enum class Path { gpu, cpu };

class SendPathTest : public ::testing::TestWithParam<Path>, protected testing::SendFixture {
protected:
    void SetUp() override {
        if (GetParam() == Path::gpu && !testing::send_device()) GTEST_SKIP() << "no GPU device";
    }
    SendRendererMaker maker() {
        return GetParam() == Path::gpu ? gpu_send_renderer(testing::send_device()) : cpu_send_renderer(&pool, state->compose.send_frames);
    }
    std::string_view where() const { return GetParam() == Path::gpu ? "main 同一 D3D デバイス" : "CPU 合成"; }
    BandPool pool{3, {}, 0};  // bands of rows, as the compositor draws larger drawings
};

INSTANTIATE_TEST_SUITE_P(Paths, SendPathTest, ::testing::Values(Path::gpu, Path::cpu),
                         [](const auto& info) { return info.param == Path::gpu ? "Gpu" : "Cpu"; });

using Pixel = std::array<int, 4>;

Pixel pixel_at(const base::VideoFrame& f, float x, float y) {
    const uint32_t col = std::min(f.width - 1, static_cast<uint32_t>(x * f.width));
    const uint32_t row = std::min(f.height - 1, static_cast<uint32_t>(y * f.height));
    const uint8_t* p = &f.data[(size_t{row} * f.width + col) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// One colour (B, G, R), or with `alpha_across` an alpha ramp from transparent at the left.
std::shared_ptr<std::vector<uint8_t>> picture(uint32_t w, uint32_t h, std::array<uint8_t, 3> bgr, bool alpha_across = false) {
    auto px = std::make_shared<std::vector<uint8_t>>(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = px->data() + (size_t{y} * w + x) * 4;
            p[0] = bgr[0], p[1] = bgr[1], p[2] = bgr[2];
            p[3] = alpha_across ? static_cast<uint8_t>(x * 255 / (w - 1)) : 255;
        }
    return px;
}

constexpr std::array<uint8_t, 3> kBlue{220, 40, 30}, kRed{30, 40, 220}, kYellow{0, 230, 230}, kWhite{255, 255, 255};

struct Scene {
    std::vector<LayerState> layers;
    std::vector<LayerSourceItem> sources;
    void add(LayerState l, uint32_t w, uint32_t h, std::array<uint8_t, 3> bgr, bool alpha_across = false) {
        sources.push_back({layers.size(), SharedPixelsSource{picture(w, h, bgr, alpha_across), layers.size() + 1, w, h, true}});
        layers.push_back(std::move(l));
    }
};

// A peer over the whole canvas and a 4:3 image, so a contain fit into the 16:9 frame leaves bars
// at both sides.
Scene local_and_peer(bool alpha_across) {
    Scene s;
    auto peer = default_layer(LayerKind::peer, "peer:u1", 0);
    peer.rect = {0, 0, 1, 1};
    s.add(peer, 16, 9, kYellow);
    auto image = default_layer(LayerKind::image, "image:1", 1);
    image.alpha = alpha_across;
    s.add(image, 64, 48, kBlue, alpha_across);
    return s;
}

// Sharing: the game screen, the own avatar, an image and a peer.
Scene sharing() {
    Scene s;
    s.add(default_layer(LayerKind::game_screen, "game screen", 0), 64, 48, kBlue);
    s.add(default_layer(LayerKind::selected_source, "WGC monitor 0", 1), 32, 32, kRed);
    s.add(default_layer(LayerKind::image, "image:1", 2), 8, 8, kWhite);
    auto peer = default_layer(LayerKind::peer, "peer:u1", 3);
    peer.rect = {0, 0, 1, 1};
    s.add(peer, 16, 9, kYellow);
    return s;
}
constexpr NormRect kShareRect{0.65f, 0.55f, 0.3f, 0.4f};

LayerDrawList send_list(const Scene& s, bool packed, uint8_t share_shape = ShareShape::off) {
    DrawListInputs in;
    in.layers = s.layers;
    in.sources = s.sources;
    in.build_send = true;
    in.send_keeps_chroma = packed;
    in.share_shape = share_shape;
    in.share_rect = share_shape == ShareShape::off ? NormRect{} : kShareRect;
    in.canvas = canvas_size();
    return build_gpu_layer_list(in);
}

bool near(const Pixel& got, std::array<uint8_t, 3> bgr, int tolerance = 2) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - bgr[c]) > tolerance) return false;
    return got[3] == 255;
}

TEST_P(SendPathTest, GreenFrameCarriesOnlyTheLocalLayersContainFitted) {
    base::log::Capture logs;
    update_send_compositor(send, *state, maker());
    ASSERT_TRUE(send.renderer);
    EXPECT_TRUE(state->compose.send_composite_active);
    EXPECT_FALSE(state->compose.send_composite_packed);
    EXPECT_TRUE(logs.contains(fmt::format("配信合成 有効: '{}' を Spout 公開（受信ピア除外・緑バック・{}）", spout_local_name(), where())));

    auto list = send_list(local_and_peer(false), false);
    ASSERT_EQ(list.send_draws.size(), 1u);
    for (uint64_t tick = 1; tick <= 2; ++tick) {
        composite_send_health(send, list.send_draws, tick, *state, {}, list.send_keys);
        EXPECT_EQ(state->compose.send_render_seq.load(), 2 * tick);
    }
    EXPECT_EQ(state->compose.send_layer_count.load(), 1u);
    // The 4:3 picture fills the frame's height: its place goes to the own crop state.
    const auto content = state->layout.compose_crop.lock()->content;
    ASSERT_TRUE(content);
    EXPECT_NEAR(content->x, 0.125f, 1e-4f);
    EXPECT_NEAR(content->w, 0.75f, 1e-4f);

    auto size = canvas_size();
    auto f = testing::mirun_local(*state);
    ASSERT_EQ(f.width, size.width);
    ASSERT_EQ(f.height, size.height);
    EXPECT_EQ(pixel_at(f, 0.05f, 0.5f), (Pixel{0, 255, 0, 255}));  // bars: opaque green
    EXPECT_EQ(pixel_at(f, 0.95f, 0.5f), (Pixel{0, 255, 0, 255}));
    EXPECT_TRUE(near(pixel_at(f, 0.13f, 0.02f), kBlue));  // the picture reaches the top and its own sides
    EXPECT_TRUE(near(pixel_at(f, 0.87f, 0.98f), kBlue));
    for (size_t i = 0; i < f.data.size(); i += 4) ASSERT_LT(f.data[i + 2], 100) << "the peer's yellow reached the send frame";
}

TEST_P(SendPathTest, PackedFrameUnpacksToTheCanvasAlpha) {
    state->compose.pack_requested = true;
    base::log::Capture logs;
    update_send_compositor(send, *state, maker());
    update_send_compositor(send, *state, maker());  // created green, then rebuilt packed
    ASSERT_TRUE(send.renderer);
    EXPECT_TRUE(state->compose.send_composite_packed);
    EXPECT_EQ(logs.count("alpha pack: 配信合成を作り直し pack=true"), 1u);
    EXPECT_TRUE(logs.contains(fmt::format("（受信ピア除外・alpha pack・{}）", where())));

    auto list = send_list(local_and_peer(true), true);
    composite_send_health(send, list.send_draws, 1, *state, {}, list.send_keys);
    EXPECT_EQ(state->compose.send_render_seq.load() % 2, 0u);

    auto size = canvas_size();
    auto packed = testing::mirun_local(*state);
    ASSERT_EQ(packed.width, size.width);
    ASSERT_EQ(packed.height, 2 * size.height);
    auto canvas = send.renderer->readback();
    ASSERT_TRUE(canvas);
    // The grey half is the canvas alpha and the top half its premultiplied colour; unpacking then
    // gives back the alpha through the receivers' level correction.
    auto unpacked = unpack_alpha_cpu(packed);
    ASSERT_EQ(unpacked.data.size(), canvas->data.size());
    const size_t half = canvas->data.size();
    int worst_grey = 0, worst_colour = 0, worst_unpacked = 0;
    for (size_t i = 0; i < half; i += 4) {
        const int a = canvas->data[i + 3];
        worst_grey = std::max(worst_grey, std::abs(int{packed.data[half + i + 1]} - a));
        for (int c = 0; c < 3; ++c)
            worst_colour = std::max(worst_colour, std::abs(int{packed.data[i + c]} - int{canvas->data[i + c]}));
        const int corrected = static_cast<int>(std::lround(std::clamp((a / 255.0 - 0.04) / 0.92, 0.0, 1.0) * 255));
        worst_unpacked = std::max(worst_unpacked, std::abs(int{unpacked.data[i + 3]} - corrected));
    }
    EXPECT_LE(worst_grey, 1);
    EXPECT_LE(worst_colour, 1);
    EXPECT_LE(worst_unpacked, 1);
    // The alpha really varies: transparent bars, a ramp across the picture, whose colour is the
    // picture's under that alpha.
    EXPECT_EQ(pixel_at(*canvas, 0.05f, 0.5f)[3], 0);
    const Pixel ramp = pixel_at(*canvas, 0.75f, 0.5f);
    EXPECT_GT(ramp[3], 150);
    EXPECT_LT(ramp[3], 255);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(ramp[c], kBlue[c] * ramp[3] / 255.0, 2) << c;
}

TEST_P(SendPathTest, ShareModeLaysTheAvatarIntoItsRectangleOverTheGameScreen) {
    state->capture.share_on = true;
    state->compose.pack_requested = true;  // sharing never packs
    update_send_compositor(send, *state, maker());
    ASSERT_TRUE(send.renderer);
    EXPECT_FALSE(send.renderer->packed());
    state->layout.compose_crop.lock()->content = NormRect{0.1f, 0.1f, 0.5f, 0.5f};

    auto list = send_list(sharing(), false, ShareShape::circle);
    EXPECT_EQ(list.send_keys, (std::vector<uint8_t>{0, 1}));
    composite_send_health(send, list.send_draws, 1, *state, {true, kShareRect, true}, list.send_keys);
    EXPECT_EQ(state->compose.send_layer_count.load(), 2u);
    EXPECT_FALSE(state->layout.compose_crop.lock()->content) << "the game screen fills the frame";

    auto f = testing::mirun_local(*state);
    ASSERT_FALSE(f.data.empty());
    // The 4:3 game screen covers the 16:9 frame; the avatar is a circle in the share rectangle.
    EXPECT_TRUE(near(pixel_at(f, 0.02f, 0.02f), kBlue));
    EXPECT_TRUE(near(pixel_at(f, 0.5f, 0.5f), kBlue));
    EXPECT_TRUE(near(pixel_at(f, 0.8f, 0.75f), kRed));
    EXPECT_TRUE(near(pixel_at(f, 0.66f, 0.56f), kBlue)) << "the rectangle's corner lies outside the circle";
    for (size_t i = 0; i < f.data.size(); i += 4) {
        ASSERT_FALSE(f.data[i + 1] > 200 && f.data[i + 2] > 200) << "the image or the peer reached the shared frame";
    }
}

TEST_P(SendPathTest, EmptyListKeepsTheLastFrameForHalfASecond) {
    update_send_compositor(send, *state, maker());
    auto list = send_list(local_and_peer(false), false);
    auto t0 = std::chrono::steady_clock::now();
    composite_send_health(send, list.send_draws, 1, *state, {}, list.send_keys, t0);
    auto before = testing::mirun_local(*state);

    base::log::Capture logs;
    composite_send_health(send, {}, 300, *state, {}, {}, t0 + 10ms);
    EXPECT_EQ(state->compose.send_layer_count.load(), 0u);
    EXPECT_EQ(state->compose.send_empty_ticks.load(), 1u);
    EXPECT_EQ(state->compose.send_render_seq.load(), 2u);
    EXPECT_EQ(testing::mirun_local(*state).data, before.data);
    EXPECT_FALSE(logs.contains("配信合成が空"));

    composite_send_health(send, {}, 600, *state, {}, {}, t0 + 600ms);
    EXPECT_EQ(state->compose.send_render_seq.load(), 4u);
    EXPECT_TRUE(logs.contains("配信合成が空（ローカルソース無し）"));
    // The clear frame is drawn once, not on every empty tick.
    composite_send_health(send, {}, 601, *state, {}, {}, t0 + 650ms);
    EXPECT_EQ(state->compose.send_render_seq.load(), 4u);
    EXPECT_EQ(state->compose.send_empty_ticks.load(), 3u);
    // A composite made again, here packed, draws its own clear frame: transparent black.
    state->compose.pack_requested = true;
    update_send_compositor(send, *state, maker());
    ASSERT_TRUE(state->compose.send_composite_packed);
    composite_send_health(send, {}, 602, *state, {}, {}, t0 + 660ms);
    EXPECT_EQ(state->compose.send_render_seq.load(), 6u);
    auto clear = testing::mirun_local(*state);
    ASSERT_EQ(clear.height, 2 * canvas_size().height);
    for (size_t i = 0; i < clear.data.size(); i += 4)
        ASSERT_EQ((Pixel{clear.data[i], clear.data[i + 1], clear.data[i + 2], clear.data[i + 3]}), (Pixel{0, 0, 0, 255}));
    // Material brings the renders back.
    composite_send_health(send, list.send_draws, 603, *state, {}, list.send_keys, t0 + 700ms);
    EXPECT_EQ(state->compose.send_render_seq.load(), 8u);
    EXPECT_TRUE(near(pixel_at(testing::mirun_local(*state), 0.5f, 0.25f), kBlue));
}

// The CPU frame is the GPU frame up to the sampling: nearest texels in place of bilinear ones.
// The CPU path draws each frame again only where its pictures changed since that frame was last
// drawn, and says where the frame it puts differs from the one before: every frame equals one drawn
// afresh, while a picture changes in place, stays, changes behind an unknown count, and moves, and
// while the publisher holds frames so that the renderer draws into older ones.
TEST(SendPaths, CpuFramesDrawnWhereTheirPicturesChangedAreTheWholeOnes) {
    testing::SendFixture fixture;
    BandPool pool{3, {}, 0};
    constexpr uint32_t W = 64, H = 48;
    auto avatar = picture(W, H, {0, 255, 0});  // keyed green, with a block of red rows
    const auto paint = [&](uint32_t r0, uint32_t r1, std::array<uint8_t, 3> bgr) {
        for (uint32_t y = r0; y < r1; ++y)
            for (uint32_t x = 10; x < 40; ++x)
                std::copy(bgr.begin(), bgr.end(), avatar->data() + (size_t{y} * W + x) * 4);
    };
    paint(20, 30, kRed);
    Scene scene;
    auto own = default_layer(LayerKind::selected_source, "WGC monitor 0", 0);
    own.rect = {0.1f, 0.05f, 0.7f, 0.9f};
    own.chroma = own.chroma_auto = true;
    own.auto_key = 1;
    scene.add(own, W, H, {});
    scene.add(default_layer(LayerKind::image, "image:1", 1), 8, 8, kWhite);
    auto& source = std::get<SharedPixelsSource>(scene.sources[0].source);
    source.pixels = avatar;
    source.change = base::PictureChange::fresh(H);
    std::get<SharedPixelsSource>(scene.sources[1].source).change = base::PictureChange::fresh(8);
    const auto repaint = [&](uint32_t r0, uint32_t r1, std::array<uint8_t, 3> bgr) {
        paint(r0, r1, bgr);
        source.change = source.change.next({r0, r1});
    };

    auto kept = cpu_send_renderer(&pool, fixture.state->compose.send_frames).make(true);
    ASSERT_TRUE(kept) << kept.error();
    std::vector<SendPixels> held;  // frames the publisher has not let go of yet
    base::PictureChange put_before;
    struct Step {
        const char* what;
        std::function<void()> change;
        bool hold;
        bool put_changes;  // the frame put differs from the one before
    } steps[] = {
        {"first", [] {}, false, true},
        {"rows changed in place", [&] { repaint(20, 24, kBlue); }, true, true},
        {"nothing changed", [] {}, true, false},
        {"rows changed again", [&] { repaint(5, 8, kYellow); }, false, true},
        {"changed, count unknown",
         [&] { paint(40, 44, kBlue), source.change = base::PictureChange::fresh(H); }, true, true},
        {"picture trimmed", [&] { scene.layers[0].trim[0] = 0.1f; }, false, true},
        {"rows changed after the trim", [&] { repaint(30, 31, kYellow); }, false, true},
        {"publisher let go", [&] { held.clear(), repaint(40, 42, kRed); }, false, true},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto list = send_list(scene, true);
        ASSERT_TRUE((*kept)->render(list.send_draws));
        const auto put = fixture.state->compose.send_frames.latest();
        ASSERT_TRUE(put && put->pixels);
        const auto since = put->change.since(put_before.serial);
        if (put_before.serial) {
            ASSERT_TRUE(since);
            EXPECT_EQ(!since->empty(), step.put_changes);
        }
        put_before = put->change;
        if (step.hold) held.push_back(put->pixels);
        testing::SendFixture afresh;
        auto whole = cpu_send_renderer(nullptr, afresh.state->compose.send_frames).make(true);
        ASSERT_TRUE(whole && (*whole)->render(list.send_draws));
        EXPECT_EQ(*put->pixels, *afresh.state->compose.send_frames.latest()->pixels);
    }
}

TEST(SendPaths, CpuFrameMatchesTheGpuFrame) {
    if (!testing::send_device()) GTEST_SKIP() << "no GPU device";
    testing::SendFixture fixture;
    struct Case {
        const char* what;
        Scene scene;
        bool packed;
        uint8_t share_shape;
    } cases[] = {{"green", local_and_peer(false), false, ShareShape::off},
                 {"packed", local_and_peer(true), true, ShareShape::off},
                 {"shared", sharing(), false, ShareShape::rect169}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto list = send_list(c.scene, c.packed, c.share_shape);
        base::VideoFrame frames[2];
        for (int i = 0; i < 2; ++i) {
            auto maker = i == 0 ? gpu_send_renderer(testing::send_device()) : cpu_send_renderer(nullptr, fixture.state->compose.send_frames);
            auto r = maker.make(c.packed);
            ASSERT_TRUE(r) << r.error();
            ASSERT_TRUE((*r)->render(list.send_draws));
            auto f = (*r)->readback();
            ASSERT_TRUE(f);
            frames[i] = std::move(*f);
        }
        ASSERT_EQ(frames[0].data.size(), frames[1].data.size());
        size_t off = 0;
        for (size_t i = 0; i < frames[0].data.size(); i += 4) {
            int worst = 0;
            for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(int{frames[0].data[i + k]} - int{frames[1].data[i + k]}));
            off += worst > 6;
        }
        EXPECT_LT(off, frames[0].data.size() / 4 / 500) << off << " pixels differ";
    }
}

}  // namespace
}  // namespace mirun::app
