/*
 * Pins down what a new shared state holds and how its cells behave under failure and underflow.
 * Every test creates its own state, but the canvas size and the panic handler are shared by the
 * whole process, so the tests rely on the default canvas and put the handler back.
 */
#include "app/state/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/threads.hpp"

namespace mirun::app {
namespace {

TEST(SharedState, FreshRecordHoldsTheConstructionValues) {
    auto st = SharedState::create();
    EXPECT_EQ(st->session.publish_fps.snapshot(), 30u);
    EXPECT_EQ(st->session.publish_bitrate_kbps.snapshot(), 4000u);
    EXPECT_EQ(st->compose.output_fps.snapshot(), 30u);
    EXPECT_FLOAT_EQ(st->session.vad_threshold.snapshot(), 0.04f);
    EXPECT_EQ(st->layout.host_fps_cap.load(), 60u);
    // Both arrangements start from the same style, so one set of expectations serves the two
    // cells.
    for (auto* cell : {&st->layout.app_a, &st->layout.app_b}) {
        ModeBSettings s = cell->snapshot();
        EXPECT_EQ(s.template_name, "selfH");
        EXPECT_FLOAT_EQ(s.circle_size, 0.18f);
        EXPECT_FLOAT_EQ(s.circle_gap, 0.03f);
        EXPECT_FLOAT_EQ(s.border_width, 3.0f);
        EXPECT_EQ(s.shape, MaskShape::circle);
    }
    NamecardSettings n = st->layout.namecard.snapshot();
    EXPECT_EQ(n.timing, "always");
    EXPECT_EQ(n.font_family, "Yu Gothic UI");
    EXPECT_FLOAT_EQ(n.font_size, 32.0f);
    EXPECT_EQ(st->session.my_user_id.snapshot(), "");
    EXPECT_FALSE(st->layout.layout_host.snapshot().host_id.has_value());
    EXPECT_TRUE(st->capture.capture_cursor_hidden.load());
    EXPECT_TRUE(st->compose.lobby_idle_pending.load());
    EXPECT_EQ(st->compose.canvas_selected.snapshot(), canvas_size());  // the size in force
    EXPECT_EQ(st->layout.share_avatar_rect.snapshot(), (NormRect{0.67f, 0.67f, 0.33f, 0.33f}));
    EXPECT_EQ(st->diag.session_log.snapshot().max_participants, 1u);
    EXPECT_TRUE(std::holds_alternative<SourceNone>(st->capture.capture_source.snapshot()));
}

TEST(SharedState, HitMaskCoversTheCanvasWithNoLayer) {
    auto st = SharedState::create();
    auto mask = st->compose.hit_mask.snapshot();
    CanvasSize c = canvas_size();
    ASSERT_EQ(c, kDefaultCanvasSize);
    // One byte for each canvas pixel: 1280 * 720 = 921,600. The value 255 below is kHitNone,
    // meaning no layer was hit.
    EXPECT_EQ(mask.size(), 921'600u);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 255; }));
}

TEST(SharedState, PanicWhileHoldingOneCellPoisonsOnlyThatCell) {
    auto st = SharedState::create();
    // The empty handler takes the thread's panic quietly, so the exception below does not bring
    // down the test program.
    base::set_panic_handler([](std::string_view, std::string_view) {});
    auto t = base::spawn_thread("poisoner", [st] {
        // The guard must still be held when the exception leaves the function, because unwinding
        // through it is what poisons the cell.
        auto g = st->layers.lock();
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(t.has_value());
    // Joining first makes sure the poisoning has happened before the lock below is tried.
    t->join();
    EXPECT_THROW((void)st->layers.lock(), base::PoisonedError);
    EXPECT_EQ(st->compose.output_fps.snapshot(), 30u);
    st->compose.output_fps.set(45);
    EXPECT_EQ(st->compose.output_fps.snapshot(), 45u);
    // The handler outlives this test unless it is removed here.
    base::set_panic_handler(nullptr);
}

TEST(SharedState, PeerCountNeverGoesBelowZero) {
    auto st = SharedState::create();
    // Starting from 1, the first call reaches 0 and the second must change nothing; an unsigned
    // count would otherwise wrap to a huge number.
    st->session.peer_count = 1;
    decrement_peer_count(*st);
    decrement_peer_count(*st);
    EXPECT_EQ(st->session.peer_count.load(), 0u);
}

}  // namespace
}  // namespace mirun::app
