/*
 * Checks where a new layer ends up when it joins the shared layout, and what the host tells the
 * room about it. The first two tests call the geometry functions next_template_slot and free_place
 * directly. The rest use a fixture whose participant is the host with one peer already placed;
 * they add a layer, run on_layer_added as the program does, and compare the layer, the layout_host
 * record and the messages sent. The expected numbers assume a 1280 by 720 canvas.
 */
#include "app/layout/placement.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_test_support.hpp"
#include "app/layout/restore.hpp"
#include "app/layout/style_props.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

ModeBSettings arranged(const char* template_name) {
    ModeBSettings a;
    a.template_name = template_name;
    a.circle_size = 0.3f;
    a.circle_gap = 0.03f;
    a.shape = MaskShape::circle;
    a.arrange_on = true;
    a.style_set = true;
    a.border_width = 4;
    return a;
}

TEST(NextSlot, RowsAndColumnsFollowTheOtherLayers) {
    const std::vector<NormRect> others{{0.05f, 0.2f, 0.3f, 0.3f}};
    const NormRect row = next_template_slot(arranged("selfH"), 0, 0, others, 1280, 720);
    // The other layer ends at 0.35 and the gap is 3 percent of the shorter side, 21.6 pixels or
    // 0.016875 of the width, giving x = 0.366875. The 50 pixel margin counts only when it is
    // larger.
    EXPECT_FLOAT_EQ(row.x, std::max(50.0f / 1280, 0.05f + 0.3f + 720 * 0.03f / 1280));
    EXPECT_FLOAT_EQ(row.y, std::min(50.0f / 720, 0.7f));
    EXPECT_FLOAT_EQ(row.h, 0.3f);
    EXPECT_FLOAT_EQ(row.w, 0.3f * 720 / 1280);
    const NormRect column = next_template_slot(arranged("selfV"), 0, 0, others, 1280, 720);
    EXPECT_FLOAT_EQ(column.x, 50.0f / 1280);
    // In a column the same gap is measured against the height, so y = 0.2 + 0.3 + 0.03 = 0.53.
    EXPECT_FLOAT_EQ(column.y, std::max(50.0f / 720, 0.2f + 0.3f + 0.03f));
    // A NaN edge is left out of the maximum, so the tile starts at the margin as if it were alone.
    const NormRect lone = next_template_slot(arranged("selfH"), 0, 0, {{std::nanf(""), 0, 1, 1}}, 1280, 720);
    EXPECT_FLOAT_EQ(lone.x, 50.0f / 1280);
}

TEST(FreePlace, ANewcomerFindsRoomBesideTheOthersShrinkingOnlyWhenItMust) {
    // Uses the same 1e-4 tolerance as free_place, so tiles that merely touch do not count as
    // overlapping.
    const auto overlaps = [](NormRect a, NormRect b) {
        return std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x) > 1e-4f &&
               std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y) > 1e-4f;
    };
    const NormRect start{0.15f, 0.15f, 0.5f, 0.5f};
    // The starting place is already taken. At full and three-quarter size every position tried
    // still overlaps it, so the first newcomer gets half size, 0.25 square, at x 0.75, y 0.
    std::vector<NormRect> room{start};
    for (int i = 0; i < 6; ++i) {
        const NormRect r = free_place(start, room);
        for (const auto& o : room) EXPECT_FALSE(overlaps(r, o)) << i;
        EXPECT_NEAR(r.w / r.h, 1.0f, 1e-5f);  // the newcomer's shape is kept
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= 1 + 1e-6f && r.y + r.h <= 1 + 1e-6f);
        room.push_back(r);
    }
    // The search starts at the top left and not at the requested place, so the result is x 0.4, y
    // 0, touching the other tile's edge.
    EXPECT_FLOAT_EQ(free_place({0.5f, 0.5f, 0.4f, 0.4f}, {{0, 0, 0.4f, 0.4f}}).w, 0.4f);  // room enough: same size
    const std::vector<NormRect> full{{0, 0, 1, 1}};
    EXPECT_FLOAT_EQ(free_place(start, full).x, start.x);  // nowhere free: stays
}

// Own id and host id are the same, which makes this participant the one that places newcomers.
class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        host.set_host("me000001");
        host.st->layout.app_a.set(arranged("selfH"));
        host.add_layer("peer:aa000002", {0.05f, 0.2f, 0.3f, 0.3f});
        // Gives aa its template slot and records it as placed, as for a real arrival.
        on_layer_added(*host.st, "peer:aa000002");
        // Throws away the messages about aa, so each test sees only its own.
        host.sent();
    }
    void add(const std::string& name) {
        host.add_layer(name);
        on_layer_added(*host.st, name);
    }
    // Declared before host, so the directory is set up first and removed last.
    app::testing::TempDataDir data;
    Participant host{"me000001"};
};

TEST_F(Placement, TheHostDropsANewPeerIntoTheNextSlotAndAnnouncesIt) {
    // Read back because SetUp has already moved aa from the 0.05 it was added with to the margin.
    const NormRect before = host.layer("peer:aa000002")->rect;
    add("peer:bb000003");
    const auto bb = *host.layer("peer:bb000003");
    // About 0.0391 + 0.1688 + 0.0169 = 0.2247: aa's left edge, its width and the gap.
    EXPECT_FLOAT_EQ(bb.rect.x, std::max(50.0f / 1280, before.x + before.w + 720 * 0.03f / 1280));
    EXPECT_TRUE(bb.nat_sized);
    EXPECT_TRUE(bb.chroma);
    EXPECT_EQ(bb.mask, MaskShape::circle);
    EXPECT_EQ(bb.border_width, 4.0f);
    const auto sent = host.sent();
    // Style, then place, then order, in the sequence on_layer_added produces them.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["props"], border_style_props(MaskShape::circle, 4));
    EXPECT_EQ(sent[1]["positions"][0]["id"], "bb000003");
    // Where it lies, behind those the room's order names, so that every canvas puts it there.
    EXPECT_EQ(sent[2], (json{{"type", "op"}, {"action", "zorder"}, {"order", {"aa000002", "bb000003"}}}));
    // Placed once: a second call for the same layer only says the order again.
    on_layer_added(*host.st, "peer:bb000003");
    // The id is in placed by now, so place_by_host returns before it styles or places anything,
    // but on_layer_added still sends the order.
    const auto again = host.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["action"], "zorder");
}

TEST_F(Placement, ALayerTakesTheStateTheRoomAlreadySentForIt) {
    // With another host, the layer may only take over what is recorded; it gets no template slot.
    host.set_host("someone");
    {
        // The scope releases the lock before add, because on_layer_added locks layout_host itself.
        auto lh = host.st->layout.layout_host.lock();
        lh->rects["cc000004"] = {0.7f, 0.6f, 0.2f, 0.2f};
        lh->locks["cc000004"] = true;
        lh->props["cc000004"] = base::JsonBox(json{{"borderWidth", 9}});
        lh->src_rects["cc000004"] = {0.25f, 0, 0.5f, 1};
        lh->rects["item:cc000004:1"] = {0.2f, 0.2f, 0.1f, 0.1f};
        lh->order = {"cc000004", "aa000002"};
    }
    add("peer:cc000004");
    add("item:cc000004:1");
    const auto cc = *host.layer("peer:cc000004");
    EXPECT_EQ(cc.rect, (NormRect{0.7f, 0.6f, 0.2f, 0.2f}));
    EXPECT_TRUE(cc.locked);
    EXPECT_EQ(cc.border_width, 9.0f);
    EXPECT_EQ(cc.src_rect, (std::array<float, 4>{0.25f, 0, 0.5f, 1}));
    EXPECT_EQ(host.layer("item:cc000004:1")->rect, (NormRect{0.2f, 0.2f, 0.1f, 0.1f}));
    // The room's order puts the newcomer in front of the one it names after it; the item, which no
    // order names yet, goes on top of them all.
    const auto names = host.names();
    ASSERT_EQ(names.back(), "item:cc000004:1");
    EXPECT_EQ(names[names.size() - 2], "peer:cc000004");
    EXPECT_EQ(names[names.size() - 3], "peer:aa000002");
    EXPECT_TRUE(host.sent().empty());  // not host: nothing announced
}

TEST_F(Placement, ARememberedPersonIsRestoredInsteadOfPlaced) {
    // The room name selects the memory file, so both must be in place before the layer is added.
    host.st->diag.session_log.lock()->room = "ROOM88";
    LayoutMemory m;
    m.people = {{"bb000003", {{"nx", 0.6}, {"ny", 0.6}, {"nw", 0.25}, {"nh", 0.25}}}};
    ASSERT_TRUE(base::write_file_atomic(*layout_memory_path("ROOM88"), layout_memory_text(m)));
    add("peer:bb000003");
    EXPECT_EQ(host.layer("peer:bb000003")->rect, (NormRect{0.6f, 0.6f, 0.25f, 0.25f}));
    const auto sent = host.sent();
    // The template settings are still on, so a style and a slot would have followed if the restore
    // had not marked bb as placed.
    ASSERT_EQ(sent.size(), 2u);  // the restored place and the order; no template slot after it
    EXPECT_EQ(sent[0]["type"], "layout");
    EXPECT_EQ(sent[1]["action"], "zorder");
}

TEST_F(Placement, WithoutArrangementTheHostOnlyRecordsThePlacedId) {
    ModeBSettings a = arranged("selfH");
    // With both switches off, the newcomer could still be moved by free_place. It covers part of
    // aa, but not enough for overlaps_too_much, so it keeps its place.
    a.arrange_on = a.style_set = false;
    host.st->layout.app_a.set(a);
    add("peer:bb000003");
    const auto sent = host.sent();
    ASSERT_EQ(sent.size(), 1u);  // only where it lies
    EXPECT_EQ(sent[0]["action"], "zorder");
    EXPECT_TRUE(host.st->layout.layout_host.lock()->placed.contains("bb000003"));
    EXPECT_EQ(host.layer("peer:bb000003")->rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));
}

TEST_F(Placement, TheGameScreenTakesTheOwnersStyleAndModeBLeavesTheSharedLayoutAlone) {
    // The style is stored under the owner's id, and the game screen picks it up from there: 11,
    // not the 4 from the host's settings.
    host.st->layout.layout_host.lock()->props["me000001"] = base::JsonBox(json{{"borderWidth", 11}});
    add("game screen");
    EXPECT_EQ(host.layer("game screen")->border_width, 11.0f);
    // In mode B on_layer_added returns right after the source crop, so dd keeps the rectangle it
    // was added with and is not marked as placed.
    host.st->layout.mode_b.store(true);
    add("peer:dd000005");
    EXPECT_EQ(host.layer("peer:dd000005")->rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));
    EXPECT_FALSE(host.st->layout.layout_host.lock()->placed.contains("dd000005"));
    // Covers both layers: the game screen has no wire id here, so the host does not announce it
    // either.
    EXPECT_TRUE(host.sent().empty());
}

}  // namespace
}  // namespace mirun::app::layout
