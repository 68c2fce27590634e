/*
 * Checks when the send renderer is made, rebuilt, given up and dropped, and where the drawn
 * picture lies inside a send frame. The lifecycle test drives one SendComposite through
 * update_send_compositor in a fixed order, so each step starts from the renderer, flags and latch
 * that the step before left behind. Registrars that refuse a sender force the failures and count
 * the attempts. The box test needs no GPU device, because it works on layer sizes alone.
 */
#include "app/output/send_composite.hpp"

#include <gtest/gtest.h>

#include "app/layers/canvas.hpp"
#include "app/output/send_composite_test_support.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

using testing::SendCompositeTest;

TEST_F(SendCompositeTest, LifecycleFollowsShareModePackingAndFailures) {
    base::env::set_value("MIRUN_COMPOSITE_SEND", "0");
    base::log::Capture logs;
    update_send_compositor(send, *state, gpu_send_renderer(testing::send_device()));
    EXPECT_FALSE(send.renderer);
    EXPECT_FALSE(state->compose.send_composite_active);

    // Sharing wants it even with the switch off, and never packs.
    state->capture.share_on = true;
    state->compose.pack_requested = true;
    update_send_compositor(send, *state, gpu_send_renderer(testing::send_device()));
    ASSERT_TRUE(send.renderer);
    EXPECT_FALSE(send.renderer->packed());
    base::env::unset_value("MIRUN_COMPOSITE_SEND");
    state->capture.share_on = false;
    // The pack request set above still holds, so with sharing off the same call must replace the
    // unpacked renderer by a packed one.
    update_send_compositor(send, *state, gpu_send_renderer(testing::send_device()));
    EXPECT_TRUE(state->compose.send_composite_packed);
    EXPECT_TRUE(logs.contains("alpha pack: 配信合成を作り直し pack=true"));

    // The first drop reports the renderer it removed, the second finds none. The next updates
    // therefore have to create one, through the refusing registrar.
    EXPECT_TRUE(drop_send_compositor(send, *state));
    EXPECT_FALSE(state->compose.send_composite_active);
    EXPECT_FALSE(state->compose.send_composite_packed);
    EXPECT_FALSE(drop_send_compositor(send, *state));

    // A packing sender that cannot be made: packing is given up, green takes its place.
    int calls = 0;
    render::SenderRegistrar no_tall = [&](std::string_view, uint32_t, uint32_t, uint32_t h, uint32_t)
        -> std::expected<std::unique_ptr<render::SenderLink>, std::string> {
        ++calls;
        // A packed picture holds colour above alpha and is twice as high as the canvas. Refusing
        // just that height lets the green picture, at canvas height, register.
        if (h == 2 * canvas_size().height) return std::unexpected("no room for a tall picture");
        return std::make_unique<render::SenderLink>();
    };
    // The checks follow the second update, so the fallback to green is not required within the
    // first.
    update_send_compositor(send, *state, gpu_send_renderer(testing::send_device(), no_tall));
    update_send_compositor(send, *state, gpu_send_renderer(testing::send_device(), no_tall));
    EXPECT_TRUE(state->compose.pack_failed);
    EXPECT_TRUE(state->compose.send_composite_active);
    EXPECT_FALSE(state->compose.send_composite_packed);
    EXPECT_TRUE(logs.contains("配信合成 GpuCompositor 初期化失敗 → legacy 送信へ: "));

    // A creation failure is tried once, not on every tick, until the latch clears.
    drop_send_compositor(send, *state);
    calls = 0;
    render::SenderRegistrar none = [&](std::string_view, uint32_t, uint32_t, uint32_t, uint32_t)
        -> std::expected<std::unique_ptr<render::SenderLink>, std::string> {
        ++calls;
        return std::unexpected("sender list full");
    };
    for (int i = 0; i < 3; ++i) update_send_compositor(send, *state, gpu_send_renderer(testing::send_device(), none));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(state->compose.send_composite_active);
    clear_send_creation_latch(send);
    update_send_compositor(send, *state, gpu_send_renderer(testing::send_device(), none));
    // The count runs on from the single attempt above, so 2 means exactly one new try after the
    // latch was cleared.
    EXPECT_EQ(calls, 2);
}

// A layer with a picture size but no pixels. Rectangle and trim keep their defaults, and the
// expected boxes below rely on those covering the whole frame with nothing cut off.
render::GpuLayer whole_frame(uint32_t w, uint32_t h) {
    render::GpuLayer l;
    l.source = render::PixelsSource{nullptr, 1, w, h};
    return l;
}

// Where the own material sits in the send frame: each picture as the shader contain-fits it into
// the frame, all of them together; none when it fills the frame or nothing is there.
TEST(SendContentBox, IsTheUnionOfTheFittedPictures) {
    // Fails on an empty result too. The tolerance is there because some expected values are
    // rounded to six decimals.
    const auto near = [](std::optional<NormRect> got, NormRect want) {
        return got && std::abs(got->x - want.x) < 1e-5f && std::abs(got->y - want.y) < 1e-5f &&
               std::abs(got->w - want.w) < 1e-5f && std::abs(got->h - want.h) < 1e-5f;
    };
    // The height limits a square: 720 of 1280 pixels wide is 0.5625, and half of the rest,
    // 0.21875, lies on each side.
    EXPECT_TRUE(near(send_content_box({whole_frame(500, 500)}, 1280, 720), {0.21875f, 0, 0.5625f, 1}));
    EXPECT_TRUE(near(send_content_box({whole_frame(360, 640)}, 1280, 720), {0.341797f, 0, 0.316406f, 1}));
    // Here the width limits: 2000x500 shrinks to 1280x320, and 320 of 720 is 0.444444 of the
    // height.
    EXPECT_TRUE(near(send_content_box({whole_frame(2000, 500)}, 1280, 720), {0, 0.277778f, 1, 0.444444f}));
    auto trimmed = whole_frame(1000, 500);  // 2:1 trimmed to 1:1
    // A quarter of the width, 250 pixels, goes at either side, which leaves 500x500.
    trimmed.trim = {0, 0, 0.25f, 0.25f};
    EXPECT_TRUE(near(send_content_box({trimmed}, 1280, 720), {0.21875f, 0, 0.5625f, 1}));
    auto packed = whole_frame(500, 1000);  // colour above, alpha below: a square picture
    packed.alpha_packed = true;
    EXPECT_TRUE(near(send_content_box({packed}, 1280, 720), {0.21875f, 0, 0.5625f, 1}));
    // The narrower picture spans 0.341797 to 0.658203, inside the square's 0.21875 to 0.78125, so
    // the union is the square's box.
    EXPECT_TRUE(near(send_content_box({whole_frame(500, 500), whole_frame(360, 640)}, 1280, 720),
                     {0.21875f, 0, 0.5625f, 1}));
    // 1920x1080 has the frame's own 16:9 shape and fills it, alone or together with a smaller
    // picture.
    EXPECT_FALSE(send_content_box({whole_frame(1920, 1080)}, 1280, 720));
    EXPECT_FALSE(send_content_box({whole_frame(500, 500), whole_frame(1920, 1080)}, 1280, 720));
    EXPECT_FALSE(send_content_box({}, 1280, 720));
}

}  // namespace
}  // namespace mirun::app
