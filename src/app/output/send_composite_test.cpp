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
    update_send_compositor(send, *state, testing::send_device());
    EXPECT_FALSE(send.compositor);
    EXPECT_FALSE(state->send_composite_active);

    // Sharing wants it even with the switch off, and never packs.
    state->share_on = true;
    state->pack_requested = true;
    update_send_compositor(send, *state, testing::send_device());
    ASSERT_TRUE(send.compositor);
    EXPECT_FALSE(send.compositor->packed());
    base::env::unset_value("MIRUN_COMPOSITE_SEND");
    state->share_on = false;
    update_send_compositor(send, *state, testing::send_device());
    EXPECT_TRUE(state->send_composite_packed);
    EXPECT_TRUE(logs.contains("alpha pack: 配信合成を作り直し pack=true"));

    EXPECT_TRUE(drop_send_compositor(send, *state));
    EXPECT_FALSE(state->send_composite_active);
    EXPECT_FALSE(state->send_composite_packed);
    EXPECT_FALSE(drop_send_compositor(send, *state));

    // A packing sender that cannot be made: packing is given up, green takes its place.
    int calls = 0;
    render::SenderRegistrar no_tall = [&](std::string_view, uint32_t, uint32_t, uint32_t h, uint32_t)
        -> std::expected<std::unique_ptr<render::SenderLink>, std::string> {
        ++calls;
        if (h == 2 * canvas_size().height) return std::unexpected("no room for a tall picture");
        return std::make_unique<render::SenderLink>();
    };
    update_send_compositor(send, *state, testing::send_device(), no_tall);
    update_send_compositor(send, *state, testing::send_device(), no_tall);
    EXPECT_TRUE(state->pack_failed);
    EXPECT_TRUE(state->send_composite_active);
    EXPECT_FALSE(state->send_composite_packed);
    EXPECT_TRUE(logs.contains("配信合成 GpuCompositor 初期化失敗 → legacy 送信へ: "));

    // A creation failure is tried once, not on every tick, until the latch clears.
    drop_send_compositor(send, *state);
    calls = 0;
    render::SenderRegistrar none = [&](std::string_view, uint32_t, uint32_t, uint32_t, uint32_t)
        -> std::expected<std::unique_ptr<render::SenderLink>, std::string> {
        ++calls;
        return std::unexpected("sender list full");
    };
    for (int i = 0; i < 3; ++i) update_send_compositor(send, *state, testing::send_device(), none);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(state->send_composite_active);
    clear_send_creation_latch(send);
    update_send_compositor(send, *state, testing::send_device(), none);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace mirun::app
