// The compositor's send path: the draw list's local layers through the send composite to "Mirun Local".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "app/compose/alpha_pack.hpp"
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

class SendPathTest : public testing::SendCompositeTest {};

// A 4:3 picture, so a contain fit into the 16:9 frame leaves bars at both sides.
std::shared_ptr<std::vector<uint8_t>> picture(uint32_t w, uint32_t h, bool alpha_across) {
    auto px = std::make_shared<std::vector<uint8_t>>(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = px->data() + (size_t{y} * w + x) * 4;
            p[0] = 220, p[1] = 40, p[2] = 30;  // B, G, R
            p[3] = alpha_across ? static_cast<uint8_t>(x * 255 / (w - 1)) : 255;
        }
    return px;
}

struct Scene {
    std::vector<LayerState> layers;
    std::vector<LayerSourceItem> sources;
};

Scene local_and_peer(bool alpha_across) {
    Scene s;
    auto peer = default_layer(LayerKind::peer, "peer:u1", 0);
    peer.rect = {0, 0, 1, 1};
    auto image = default_layer(LayerKind::image, "image:1", 1);
    image.alpha = alpha_across;
    s.layers = {peer, image};
    auto red = std::make_shared<std::vector<uint8_t>>(size_t{16} * 9 * 4);
    for (size_t i = 0; i < red->size(); i += 4) (*red)[i + 2] = 255, (*red)[i + 3] = 255;
    s.sources.push_back({0, SharedPixelsSource{red, 1, 16, 9, true}});
    s.sources.push_back({1, SharedPixelsSource{picture(64, 48, alpha_across), 2, 64, 48, true}});
    return s;
}

LayerDrawList send_list(const Scene& s, bool packed) {
    DrawListInputs in;
    in.layers = s.layers;
    in.sources = s.sources;
    in.build_send = true;
    in.send_keeps_chroma = packed;
    in.canvas = canvas_size();
    return build_gpu_layer_list(in);
}

TEST_F(SendPathTest, GreenFrameCarriesOnlyTheLocalLayers) {
    base::log::Capture logs;
    update_send_compositor(send, *state, testing::send_device());
    ASSERT_TRUE(send.compositor);
    EXPECT_TRUE(state->compose.send_composite_active);
    EXPECT_FALSE(state->compose.send_composite_packed);
    EXPECT_TRUE(logs.contains("配信合成 有効: '" + spout_local_name() + "' を Spout 公開（受信ピア除外・緑バック"));

    auto list = send_list(local_and_peer(false), false);
    ASSERT_EQ(list.send_draws.size(), 1u);
    for (uint64_t tick = 1; tick <= 2; ++tick) {
        composite_send_health(send, list.send_draws, tick, *state, {}, list.send_keys);
        EXPECT_EQ(state->compose.send_render_seq.load(), 2 * tick);
    }
    EXPECT_EQ(state->compose.send_layer_count.load(), 1u);

    auto size = canvas_size();
    auto f = testing::mirun_local();
    ASSERT_EQ(f.width, size.width);
    ASSERT_EQ(f.height, size.height);
    auto at = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &f.data[(size_t{y} * f.width + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(5, size.height / 2), (std::array<int, 4>{0, 255, 0, 255}));               // bar: opaque green
    EXPECT_EQ(at(size.width - 5, size.height / 2), (std::array<int, 4>{0, 255, 0, 255}));
    auto centre = at(size.width / 2, size.height / 2);
    EXPECT_NEAR(centre[0], 220, 2);
    EXPECT_NEAR(centre[2], 30, 2);
    for (size_t i = 0; i < f.data.size(); i += 4) ASSERT_LT(f.data[i + 2], 100) << "the peer's red reached the send frame";
}

TEST_F(SendPathTest, PackedFrameUnpacksToTheCanvasAlpha) {
    state->compose.pack_requested = true;
    base::log::Capture logs;
    update_send_compositor(send, *state, testing::send_device());
    update_send_compositor(send, *state, testing::send_device());  // created green, then rebuilt packed
    ASSERT_TRUE(send.compositor);
    EXPECT_TRUE(state->compose.send_composite_packed);
    EXPECT_EQ(logs.count("alpha pack: 配信合成を作り直し pack=true"), 1u);

    auto list = send_list(local_and_peer(true), true);
    composite_send_health(send, list.send_draws, 1, *state, {}, list.send_keys);
    EXPECT_EQ(state->compose.send_render_seq.load() % 2, 0u);

    auto size = canvas_size();
    auto packed = testing::mirun_local();
    ASSERT_EQ(packed.width, size.width);
    ASSERT_EQ(packed.height, 2 * size.height);
    auto canvas = send.compositor->readback_output(send.compositor->out_tex());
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
    // The alpha really varies: transparent bars, a ramp across the picture.
    EXPECT_EQ(canvas->data[(size.height / 2 * size_t{size.width} + 5) * 4 + 3], 0);
    EXPECT_GT(canvas->data[(size.height / 2 * size_t{size.width} + size.width * 3 / 4) * 4 + 3], 150);
}

TEST_F(SendPathTest, EmptyListKeepsTheLastFrameForHalfASecond) {
    update_send_compositor(send, *state, testing::send_device());
    auto list = send_list(local_and_peer(false), false);
    auto t0 = std::chrono::steady_clock::now();
    composite_send_health(send, list.send_draws, 1, *state, {}, list.send_keys, t0);
    auto before = testing::mirun_local();

    base::log::Capture logs;
    composite_send_health(send, {}, 300, *state, {}, {}, t0 + 10ms);
    EXPECT_EQ(state->compose.send_layer_count.load(), 0u);
    EXPECT_EQ(state->compose.send_empty_ticks.load(), 1u);
    EXPECT_EQ(state->compose.send_render_seq.load(), 2u);
    EXPECT_EQ(testing::mirun_local().data, before.data);
    EXPECT_FALSE(logs.contains("配信合成が空"));

    composite_send_health(send, {}, 600, *state, {}, {}, t0 + 600ms);
    EXPECT_EQ(state->compose.send_render_seq.load(), 4u);
    EXPECT_TRUE(logs.contains("配信合成が空（ローカルソース無し）"));
    auto green = testing::mirun_local();
    ASSERT_FALSE(green.data.empty());
    for (size_t i = 0; i < green.data.size(); i += 4)
        ASSERT_EQ((std::array<int, 4>{green.data[i], green.data[i + 1], green.data[i + 2], green.data[i + 3]}),
                  (std::array<int, 4>{0, 255, 0, 255}));
}

}  // namespace
}  // namespace mirun::app
