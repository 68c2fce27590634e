/*
 * Checks the overlap rule by itself, then the restoring of places as a whole, judged by the
 * layers, the messages sent and the shared sets. The fixture gives each test a temporary data
 * directory and a host in ROOM77. A test adds layers, writes a memory file for the room, calls a
 * restore function and looks at the outcome. The file has to be written before that call, because
 * the restore itself reads it.
 */
#include "app/layout/restore.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/layout/layout_test_support.hpp"
#include "app/layout/placement.hpp"
#include "app/layout/share_mode.hpp"
#include "app/layout/templates.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

// Builds one person's entry: the style keys with the four place keys beside them. Float widens to
// double without loss, so tests can compare restored rectangles with ==, even where two differ by
// a single float step.
json entry(NormRect r, json style = json::object()) {
    style["nx"] = static_cast<double>(r.x);
    style["ny"] = static_cast<double>(r.y);
    style["nw"] = static_cast<double>(r.w);
    style["nh"] = static_cast<double>(r.h);
    return style;
}

// The assertion needs a function returning void, and when it fails it leaves only this helper; the
// calling test goes on.
void write_memory(const std::string& room, json people, std::vector<std::string> order = {}) {
    LayoutMemory m;
    m.people = std::move(people);
    m.order = std::move(order);
    ASSERT_TRUE(base::write_file_atomic(*layout_memory_path(room), layout_memory_text(m)));
}

class Restore : public ::testing::Test {
protected:
    // The room named here must be the one passed to write_memory, or the restore looks for another
    // file. "camera" is only named as the own layer; tests that need the layer add it themselves.
    void SetUp() override {
        host.st->diag.session_log.lock()->room = "ROOM77";
        host.set_host("me000001");
        host.set_own_layer("camera");
    }
    // Declared before the host, so the directory is there first and goes away last.
    app::testing::TempDataDir data;
    Participant host{"me000001"};
};

// Two half-canvas columns whose overlap is exactly 0.6 of either area in f32 (every subtraction
// below is exact), and the next float above it.
constexpr NormRect kLeft{0.5f, 0, 0.5f, 1};
// Against kLeft the overlap runs from here to x = 1 at full height, an area of 0.3. The limit is
// 0.6 of 0.5, also 0.3, and the strict comparison lets it pass. One float step to the left makes
// the overlap just larger than the limit.
const float kAtX = 1.0f - 0.3f;
const float kAboveX = std::nextafter(kAtX, 0.0f);

TEST(Overlap, TheRuleIsStrictAtSixTenthsOfTheSmallerArea) {
    EXPECT_FALSE(overlaps_too_much(kLeft, {kAtX, 0, 0.5f, 1}));
    EXPECT_TRUE(overlaps_too_much(kLeft, {kAboveX, 0, 0.5f, 1}));
    EXPECT_FALSE(overlaps_too_much(kLeft, {1, 0, 0.5f, 1}));  // touching
    // The small rectangle is wholly covered: 0.01 against a limit of 0.006. Measured by the larger
    // area it would pass.
    EXPECT_TRUE(overlaps_too_much({0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 1, 1}));  // inside a larger one
}

TEST_F(Restore, PlacesOverlappingExactlySixTenthsAreBothRestoredJustAboveOnlyTheFirst) {
    for (const float x : {kAtX, kAboveX}) {
        // A new participant for each pass, since the ids seen in the first pass would not be
        // restored again in the second.
        Participant p("me000001");
        p.st->diag.session_log.lock()->room = "ROOM99";
        p.set_host("me000001");
        p.add_layer("peer:aa000002");
        p.add_layer("peer:bb000003");
        write_memory("ROOM99", {{"aa000002", entry(kLeft)}, {"bb000003", entry({x, 0, 0.5f, 1})}});
        restore_room_layout(*p.st);
        EXPECT_EQ(p.layer("peer:aa000002")->rect, kLeft);
        // When the place is refused, the layer keeps the rectangle it was added with, so its x
        // differs from the remembered one.
        EXPECT_EQ(p.layer("peer:bb000003")->rect.x == x, x == kAtX) << x;
        // The layout message is the last one here: no order is stored, so no zorder follows it.
        EXPECT_EQ(p.sent().back()["positions"].size(), x == kAtX ? 2u : 1u) << x;
    }
}

TEST_F(Restore, TheHostPutsRememberedPeopleBackAndTellsTheRoom) {
    host.add_layer("peer:aa000002");
    host.add_layer("peer:bb000003");
    host.add_layer("camera");
    write_memory("ROOM77",
                 {{"aa000002", entry({0.6f, 0.1f, 0.3f, 0.3f}, {{"circleMode", true}})},
                  {"bb000003", entry({0.2f, 0.5f, 0.2f, 0.2f})},
                  {"me000001", {{"nx", "0.1"}, {"ny", 0}, {"nw", 0.1}, {"nh", 0.1}}}},
                 {"aa000002", "bb000003"});
    restore_room_layout(*host.st);
    EXPECT_EQ(host.layer("peer:aa000002")->rect, (NormRect{0.6f, 0.1f, 0.3f, 0.3f}));
    EXPECT_EQ(host.layer("peer:aa000002")->mask, MaskShape::circle);
    EXPECT_TRUE(host.layer("peer:aa000002")->nat_sized);
    EXPECT_EQ(host.layer("camera")->rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));  // "nx" was text
    // The remembered order puts aa before bb; the own layer, not in it, keeps its front place.
    EXPECT_EQ(host.names(), (std::vector<std::string>{"peer:bb000003", "peer:aa000002", "camera"}));
    const auto sent = host.sent();
    ASSERT_EQ(sent.size(), 3u);
    // The order of sending is fixed: styles first, then one layout message for all places, then
    // the stacking order.
    EXPECT_EQ(sent[0], (json{{"type", "op"}, {"action", "style"}, {"target", "aa000002"}, {"props", {{"circleMode", true}}}}));
    EXPECT_EQ(sent[1]["type"], "layout");
    EXPECT_EQ(sent[1]["positions"].size(), 2u);  // bb has only its rectangle: no style op
    // The message lists ids from front to back, the reverse of names() above.
    EXPECT_EQ(sent[2], (json{{"type", "op"}, {"action", "zorder"}, {"order", {"me000001", "aa000002", "bb000003"}}}));
    auto lh = host.st->layout.layout_host.lock();
    EXPECT_EQ(lh->placed, (std::unordered_set<std::string>{"aa000002", "bb000003"}));
    // The own layer counts as seen although its entry could not be used; it is missing only from
    // placed.
    EXPECT_EQ(lh->restore_seen.size(), 3u);
}

// The compose lock holds the arrangement for the host as for everyone it would tell: restored
// places, templates, reset, the global shape's refit, a newcomer's slot and the aspect fit move
// nothing on the host's canvas and send no place. Styles still go.
TEST_F(Restore, UnderTheComposeLockNoSenderMovesALayer) {
    host.add_layer("peer:aa000002");
    host.add_layer("peer:bb000003");
    host.add_layer("camera");
    {
        auto layers = host.st->layers.lock();
        // All layers but the first are marked as sized, and the first gets a 400 by 800 source, so
        // it alone has an aspect fit waiting for the lock to lift.
        for (auto& l : *layers) l.nat_sized = true;
        (*layers)[0].src_w = 400, (*layers)[0].src_h = 800;
        (*layers)[0].nat_sized = false;
    }
    host.st->layout.compose_locked = true;
    const auto rects = [&] {
        std::vector<NormRect> out;
        for (const auto& l : *host.st->layers.lock()) out.push_back(l.rect);
        return out;
    };
    const auto before = rects();
    // Counts both kinds of message that carry a place. Style ops are left out, because the global
    // shape may send them under the lock.
    const auto places_sent = [&] {
        size_t n = 0;
        for (const auto& m : host.sent())
            n += m["type"] == "layout" || (m["type"] == "op" && m["action"] == "resize");
        return n;
    };

    write_memory("ROOM77", {{"aa000002", entry({0.6f, 0.1f, 0.3f, 0.3f})}});
    restore_room_layout(*host.st);
    apply_template_a(*host.st, "circle");
    EXPECT_EQ(host.layer("peer:aa000002")->mask, MaskShape::none) << "a template is not applied in part";
    reset_layout_a(*host.st);
    fit_frame_to_source_aspect(*host.st);
    EXPECT_EQ(places_sent(), 0u);
    EXPECT_EQ(rects(), before);

    set_global_shape_a(*host.st, MaskShape::square);
    EXPECT_EQ(places_sent(), 0u);
    EXPECT_EQ(rects(), before);
    EXPECT_EQ(host.layer("peer:aa000002")->mask, MaskShape::square) << "the shape is a style";

    host.st->layout.app_a.lock()->arrange_on = true;
    host.add_layer("peer:cc000004", {0.3f, 0.3f, 0.2f, 0.2f});
    on_layer_added(*host.st, "peer:cc000004");
    EXPECT_EQ(places_sent(), 0u);
    EXPECT_EQ(host.layer("peer:cc000004")->rect, (NormRect{0.3f, 0.3f, 0.2f, 0.2f}));

    host.st->layout.compose_locked = false;
    host.st->layers.lock()->at(0).mask = MaskShape::none;
    fit_frame_to_source_aspect(*host.st);
    // The same call that did nothing under the lock now changes the frame, which shows that the
    // earlier checks did not pass for lack of work.
    EXPECT_NE(host.layer("peer:aa000002")->rect, before[0]) << "the fit waits for the lock to go";
}

TEST_F(Restore, OverlappingPlacesGoToTheFirstAndAnEqualOrderSendsNoZorder) {
    host.add_layer("peer:aa000002");
    host.add_layer("peer:bb000003");
    // The two places share 0.45 by 0.45, or 0.2025, above the limit of 0.15, so the second is
    // refused. The stored order equals the present one read from the front, bb before aa, so there
    // is nothing to reorder.
    write_memory("ROOM77", {{"aa000002", entry({0, 0, 0.5f, 0.5f})}, {"bb000003", entry({0.05f, 0.05f, 0.5f, 0.5f})}},
                 {"bb000003", "aa000002"});
    restore_room_layout(*host.st);
    EXPECT_EQ(host.layer("peer:aa000002")->rect, (NormRect{0, 0, 0.5f, 0.5f}));
    EXPECT_EQ(host.layer("peer:bb000003")->rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));
    const auto sent = host.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["positions"].size(), 1u);
    EXPECT_FALSE(host.st->layout.layout_host.lock()->placed.contains("bb000003"));
}

// Ids are marked as seen before the host test, so the set fills up even where nothing is restored.
TEST_F(Restore, ANonHostRestoresNothingButMarksItsLayersSeen) {
    host.set_host("someone");
    host.add_layer("peer:aa000002");
    write_memory("ROOM77", {{"aa000002", entry({0.6f, 0.1f, 0.3f, 0.3f})}});
    restore_room_layout(*host.st);
    EXPECT_EQ(host.layer("peer:aa000002")->rect.x, 0.1f);
    EXPECT_TRUE(host.sent().empty());
    EXPECT_TRUE(host.st->layout.layout_host.lock()->restore_seen.contains("aa000002"));
}

TEST_F(Restore, InModeBOnlyTheNameCardSettingsAreTaken) {
    host.add_layer("peer:aa000002");
    // Built by hand because write_memory takes only people and order, not the room settings needed
    // here.
    LayoutMemory m;
    m.people = {{"aa000002", entry({0.6f, 0.1f, 0.3f, 0.3f})}};
    NamecardSettings nc;
    nc.font_size = 55;
    m.room["namecard"] = json::parse(namecard_settings_json_text(nc));
    ASSERT_TRUE(base::write_file_atomic(*layout_memory_path("ROOM77"), layout_memory_text(m)));
    host.st->layout.mode_b.store(true);
    restore_room_layout(*host.st);
    EXPECT_EQ(host.st->layout.a_namecard.lock()->value().font_size, 55.0f);
    EXPECT_EQ(host.layer("peer:aa000002")->rect.x, 0.1f);
    // In mode B the step that places people is not run at all, so nobody is marked and a later
    // restore still finds them new.
    EXPECT_TRUE(host.st->layout.layout_host.lock()->restore_seen.empty());
}

TEST_F(Restore, ARestartedSendPipelineLeavesASeenLayerWhereItIs) {
    host.add_layer("camera", {0.3f, 0.3f, 0.2f, 0.2f});
    write_memory("ROOM77", {{"me000001", entry({0.7f, 0.7f, 0.2f, 0.2f})}});
    restore_own_layer_place(*host.st, "camera");
    EXPECT_EQ(host.layer("camera")->rect.x, 0.7f);
    {
        auto layers = host.st->layers.lock();
        (*layers)[0].rect.x = 0.1f;
    }
    // Without this the shared rectangle from the first restore would be applied again and put the
    // layer back at 0.7. With it gone, only the seen mark decides, and the remembered place is not
    // used a second time.
    host.st->layout.layout_host.lock()->rects.erase("me000001");
    restore_own_layer_place(*host.st, "camera");
    EXPECT_EQ(host.layer("camera")->rect.x, 0.1f);
}

}  // namespace
}  // namespace mirun::app::layout
