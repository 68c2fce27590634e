/*
 * Runs the mode B functions on a real SharedState and checks the layers, stored looks, order and
 * settings they leave behind. The fixture gives each layer a different shared look, so a look that
 * is lost or swapped shows up. Most checks read layers through looks() or layer(), which return
 * copies and hold no lock afterwards. The tests call the functions in the order a session would:
 * change settings or add layers, switch on, act, and switch off.
 */
#include "app/arrangement/mode_b.hpp"

#include <gtest/gtest.h>

#include "app/arrangement/b_templates.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"

namespace mirun::app::arrangement {
namespace {

// An own source, two peers, and a shared arrangement with looks of its own.
class ModeB : public ::testing::Test {
protected:
    // The x positions are 0, 0.1 and 0.2, the last border colour value is the index, and only
    // peer:u2 is locked.
    ModeB() : st_(SharedState::create()) {
        auto layers = st_->layers.lock();
        layers->push_back(default_layer(LayerKind::selected_source, std::string(kSelectedSourceLayer), 0));
        layers->push_back(default_layer(LayerKind::peer, "peer:u2", 1));
        layers->push_back(default_layer(LayerKind::peer, "peer:u3", 2));
        for (size_t i = 0; i < layers->size(); ++i) {
            auto& l = (*layers)[i];
            l.rect = {0.1f * i, 0.2f, 0.3f, 0.4f};
            l.mask = MaskShape::square;
            l.border_rgb = {1, 2, uint8_t(i)};
            l.locked = i == 1;
        }
        st_->capture.own_layer_name.set(std::string(kSelectedSourceLayer));
    }
    // The pairs follow the list, so comparing two results checks the drawing order as well as the
    // looks.
    std::vector<std::pair<std::string, LayerVisual>> looks() {
        std::vector<std::pair<std::string, LayerVisual>> out;
        for (const auto& l : *st_->layers.lock()) out.emplace_back(l.name, visual_from_layer(l));
        return out;
    }
    // The name must be in the list, because the index found is dereferenced unchecked.
    LayerState layer(std::string_view name) {
        auto layers = st_->layers.lock();
        return (*layers)[*find_layer_index(*layers, name)];
    }
    // Declared before st_, so it is built before the state is created and destroyed after this
    // pointer to it.
    testing::TempDataDir data_;
    std::shared_ptr<SharedState> st_;
};

TEST_F(ModeB, EnteringLaysOutByTheTemplateAndLeavingGivesTheSharedViewBack) {
    const auto shared = looks();
    NamecardSettings mine;
    mine.font_size = 50;
    st_->layout.b_namecard.set(mine);
    switch_mode_b(*st_, true);
    EXPECT_TRUE(st_->layout.mode_b.load());
    // First entry: selfH with reset; show_self is off, so the own layer has no slot and is hidden.
    EXPECT_FALSE(layer(kSelectedSourceLayer).visible);
    // With no slot the own layer keeps its shared rectangle even though reset is on.
    EXPECT_EQ(layer(kSelectedSourceLayer).rect, (NormRect{0, 0.2f, 0.3f, 0.4f}));
    EXPECT_NEAR(layer("peer:u2").rect.x, 0.016875f, 1e-6);
    // One slot and one gap after the first peer: 0.016875 + 0.10125 + 0.016875 = 0.135.
    EXPECT_NEAR(layer("peer:u3").rect.x, 0.135f, 1e-6);
    EXPECT_EQ(layer("peer:u2").mask, MaskShape::circle);
    EXPECT_TRUE(layer("peer:u2").chroma);
    // The own layer is stored too, although only the two peers have slots.
    EXPECT_EQ(st_->layout.b_visuals.lock()->size(), 3u);
    EXPECT_EQ(st_->layout.b_order.snapshot().size(), 3u);
    EXPECT_EQ(st_->layout.namecard.snapshot().font_size, 50);
    // A second switch the same way changes nothing.
    auto personal = looks();
    switch_mode_b(*st_, true);
    EXPECT_EQ(looks(), personal);
    // A personal drawing order; no shared z-order was ever received or sent.
    {
        auto layers = st_->layers.lock();
        // The list becomes own, u3, u2. Leaving must store this order and still bring back the
        // shared one, since looks() compares positions too.
        std::swap((*layers)[1], (*layers)[2]);
    }
    personal = looks();

    switch_mode_b(*st_, false);
    EXPECT_EQ(looks(), shared);
    for (const auto& l : *st_->layers.lock()) EXPECT_TRUE(l.visible) << l.name;
    // The shared style was the default at entry, and the personal size of 50 must not leak into
    // it.
    EXPECT_EQ(st_->layout.namecard.snapshot(), NamecardSettings{});
    EXPECT_EQ(st_->layout.b_namecard.snapshot()->font_size, 50);

    // Entering again brings the personal places back.
    switch_mode_b(*st_, true);
    // This entry finds stored looks and no newcomer, so it restores them, with the swapped order,
    // and runs no template.
    EXPECT_EQ(looks(), personal);
}

TEST_F(ModeB, PeerJoiningInBGetsASlotAndOnLeavingTheSharedPlace) {
    switch_mode_b(*st_, true);
    const NormRect u2 = layer("peer:u2").rect;
    // The layer must be in the list before on_b_layer_added is called, as that call only places
    // what is already there.
    st_->layers.lock()->push_back(default_layer(LayerKind::peer, "peer:u4", 3));
    on_b_layer_added(*st_);
    EXPECT_EQ(layer("peer:u2").rect, u2);  // nobody else moves
    // The third slot in the row: 0.135 + 0.118125 = 0.253125.
    EXPECT_NEAR(layer("peer:u4").rect.x, 0.135f + 0.10125f + 0.016875f, 1e-6);

    const NormRect host_rect{0.6f, 0.6f, 0.2f, 0.2f};
    {
        auto lh = st_->layout.layout_host.lock();
        // Host values are keyed by the wire id "u4", while the layer's name is "peer:u4"; leave
        // has to translate between them.
        lh->rects["u4"] = host_rect;
        lh->locks["u4"] = true;
    }
    switch_mode_b(*st_, false);
    // No shared look was set aside for it: the default look, then the host's place and lock.
    const auto u4 = layer("peer:u4");
    EXPECT_EQ(u4.rect, host_rect);
    EXPECT_TRUE(u4.locked);
    EXPECT_EQ(u4.mask, MaskShape::none);
    // Mode B turned chroma on for peers, so an unset value here shows that the default look was
    // really applied.
    EXPECT_FALSE(u4.chroma);
    EXPECT_EQ(u4.border_rgb, (std::array<uint8_t, 3>{106, 255, 212}));
}

TEST_F(ModeB, SnapshotKeepsGroupSizesByPosition) {
    const std::string br(kBreak);
    {
        auto layers = st_->layers.lock();
        layers->clear();
        for (const char* n : {"x", "y", "z", "w"}) layers->push_back(default_layer(LayerKind::image, n, 0));
    }
    // Old names need not match the layers: only the group sizes 1 and 2 count, and the fourth
    // layer joins the last group.
    st_->layout.b_order.set({"a", br, "b", "c"});
    snapshot_b_visuals(*st_);
    EXPECT_EQ(st_->layout.b_order.snapshot(), (std::vector<std::string>{"x", br, "y", "z", "w"}));
}

TEST_F(ModeB, SettersClampAndBreaksStartNewRows) {
    // In A a break only grows the order.
    const auto before = looks();
    // With mode B off no layout runs, so the looks must stay equal.
    add_b_break(*st_);
    EXPECT_EQ(st_->layout.b_order.snapshot(), std::vector<std::string>{std::string(kBreak)});
    EXPECT_EQ(looks(), before);

    set_b_global_border(*st_, 45);
    EXPECT_EQ(st_->layout.app_b.lock()->border_width, 30.0f);
    set_b_global_border(*st_, -3);
    EXPECT_EQ(st_->layout.app_b.lock()->border_width, 0.0f);
    for (const auto& l : *st_->layers.lock()) EXPECT_EQ(l.border_width, 0.0f);
    set_b_appearance(*st_, 2.0f, -1.0f, MaskShape::circle);
    EXPECT_EQ(st_->layout.app_b.lock()->circle_size, 1.0f);
    EXPECT_EQ(st_->layout.app_b.lock()->circle_gap, -0.5f);

    // Back to ordinary values, because the slot positions checked below depend on size and gap.
    set_b_appearance(*st_, 0.18f, 0.03f, MaskShape::circle);
    switch_mode_b(*st_, true);
    add_b_break(*st_);
    st_->layers.lock()->push_back(default_layer(LayerKind::peer, "peer:u4", 3));
    on_b_layer_added(*st_);
    // The newcomer follows a trailing break: a new row at the left edge.
    EXPECT_NEAR(layer("peer:u4").rect.x, 0.016875f, 1e-6);
    // The second row starts at 0.03 + 0.18 + 0.03 = 0.24.
    EXPECT_NEAR(layer("peer:u4").rect.y, 0.03f + 0.18f + 0.03f, 1e-6);
}

TEST_F(ModeB, ShowSelfHidesTheOwnLayerAndTheGameScreenOnlyInB) {
    st_->layers.lock()->push_back(default_layer(LayerKind::game_screen, std::string(kGameScreenLayer), 3));
    // The game screen follows show_self only while share_on is set.
    st_->capture.share_on = true;
    // In A the setting is stored but the layers stay visible; it takes effect on entering.
    set_show_self(*st_, false);
    for (const auto& l : *st_->layers.lock()) EXPECT_TRUE(l.visible) << l.name;
    switch_mode_b(*st_, true);
    EXPECT_FALSE(layer(kSelectedSourceLayer).visible);
    EXPECT_FALSE(layer(kGameScreenLayer).visible);
    EXPECT_TRUE(layer("peer:u2").visible);
    set_show_self(*st_, true);
    EXPECT_TRUE(layer(kSelectedSourceLayer).visible);
    EXPECT_TRUE(layer(kGameScreenLayer).visible);
    EXPECT_TRUE(st_->layout.app_b.lock()->show_self);
}

TEST_F(ModeB, CopyingTheSharedArrangementPacksOrFollowsTheSharedOrder) {
    // Called in A: nothing changes.
    const auto shared = looks();
    // Mode B is still off, so the call returns before it touches anything.
    copy_a_main_to_b(*st_);
    EXPECT_EQ(looks(), shared);

    st_->layout.app_a.set(ModeBSettings{.circle_size = 0.33f, .circle_gap = 0.003f, .shape = MaskShape::square,
                                 .template_name = "circle"});
    // Turned on first, so that the false seen after the copy can only come from the copy itself.
    set_show_self(*st_, true);
    switch_mode_b(*st_, true);
    copy_a_main_to_b(*st_);
    auto b = st_->layout.app_b.snapshot();
    EXPECT_EQ(b.template_name, "selfH");
    EXPECT_EQ(b.circle_size, 0.33f);
    EXPECT_FALSE(b.show_self);
    EXPECT_FALSE(layer(kSelectedSourceLayer).visible);
    // The own layer gets no slot, so peer:u2 comes first, one gap from the left: 0.003 x 720/1280
    // = 0.0016875.
    EXPECT_NEAR(layer("peer:u2").rect.x, 0.003f * 720 / 1280, 1e-6);

    // Placed freely: the shared places stay and the list follows the shared order (front first).
    st_->layout.app_a.lock()->template_name = "share_grid";
    // "gone" matches no layer and has to be passed over without disturbing the others.
    st_->layout.layout_host.lock()->order = {"u2", "gone", "u3"};
    copy_a_main_to_b(*st_);
    EXPECT_EQ(st_->layout.app_b.lock()->template_name, "");
    // The packed slot from the first copy is replaced by the shared place, x = 0.1 x 2.
    EXPECT_EQ(layer("peer:u3").rect, (NormRect{0.2f, 0.2f, 0.3f, 0.4f}));
    std::vector<std::string> names;
    for (const auto& l : *st_->layers.lock()) names.push_back(l.name);
    // u2 is at the front of the shared order, so it comes last in the list; the own layer is not
    // named there and goes to the back.
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kSelectedSourceLayer), "peer:u3", "peer:u2"}));
    EXPECT_FALSE(layer(kSelectedSourceLayer).visible);
}

}  // namespace
}  // namespace mirun::app::arrangement
