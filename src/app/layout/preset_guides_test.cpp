// Matching a stored guide to the layers now present, and the guide record's JSON form.
#include <gtest/gtest.h>

#include "app/layout/layout_test_support.hpp"
#include "app/layout/preset_guides.hpp"

namespace mirun::app::layout {
namespace {

using layout::testing::Participant;

// Me (u1) on "cam", peers u2 and u3 both shown as "Ann", peer u4 as "Bo"; pictures, room items
// and the game screen are never candidates.
Participant room() {
    // Names are assigned by index, so the shown array needs one entry per layer, in the order the
    // layers are added here. A further layer without a name would read past its end.
    Participant p("u1", false);
    for (const char* n : {"cam", "peer:u2", "peer:u3", "peer:u4", "game screen", "image:1", "item:u2:0"}) p.add_layer(n);
    p.set_own_layer("cam");
    auto layers = p.st->layers.lock();
    const char* shown[] = {"Me", "Ann", "Ann", "Bo", "Ann", "Ann", "Ann"};
    for (size_t i = 0; i < layers->size(); ++i) (*layers)[i].display_name = shown[i];
    return p;
}

// An unmatched slot has an empty layer name and so reads "none: ", with the space that ends each
// entry.
std::string matches_text(const std::vector<SlotMatch>& ms) {
    std::string out;
    for (const auto& m : ms)
        out += (m.by == GuideMatch::id ? "id:" : m.by == GuideMatch::name ? "name:" : "none:") + m.layer + " ";
    return out;
}

TEST(PresetGuides, MatchesByOwnerThenByAnUnambiguousFreeDisplayName) {
    struct Case {
        const char* what;
        std::vector<GuideSlot> slots;
        const char* want;
    };
    // In the fourth case "Me" is free and unique, so only the rule about a present owner keeps the
    // second slot from taking "cam".
    const Case cases[] = {
        {"owner wins over a changed name", {{{}, "u4", "Old"}, {{}, "u1", "x"}}, "id:peer:u4 id:cam "},
        {"absent owner, name shown by two", {{{}, "gone", "Ann"}}, "none: "},
        {"absent owner, unique name", {{{}, "gone", "Bo"}, {{}, "", "Me"}}, "name:peer:u4 name:cam "},
        {"second slot of a present owner stays empty", {{{}, "u4", ""}, {{}, "u4", "Me"}}, "id:peer:u4 none: "},
        {"a name already taken by id", {{{}, "u4", ""}, {{}, "", "Bo"}}, "id:peer:u4 none: "},
        {"items and pictures never match", {{{}, "item:u2:0", ""}, {{}, "", "Nobody"}}, "none: none: "},
    };
    // One room serves all cases: match_guide marks candidates as taken in its own copies, so
    // nothing carries over to the next case.
    auto p = room();
    for (const auto& c : cases) EXPECT_EQ(matches_text(match_guide(*p.st, {c.slots})), c.want) << c.what;
}

TEST(PresetGuides, SnapshotTakesParticipantLayersAndApplySkipsLockedOnes) {
    auto p = room();
    const PresetGuide g = guide_layer_snapshot(*p.st);
    // Seven layers, of which the own one and three peers take slots.
    ASSERT_EQ(g.slots.size(), 4u);
    EXPECT_EQ(g.slots[0], (GuideSlot{{0.1f, 0.1f, 0.5f, 0.5f}, "u1", "Me"}));
    EXPECT_EQ(g.slots[1].owner, "u2");

    PresetGuide moved{{{{0, 0, 0.25f, 0.25f}, "u2", ""}, {{0.5f, 0, 0.25f, 0.25f}, "u3", ""}}};
    // Index 2 is peer:u3. Both slots still match by owner, but only the unlocked peer:u2 gets a
    // place.
    p.st->layers.lock()->at(2).locked = true;
    const auto placed = apply_layout_guide(*p.st, moved);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].first, "peer:u2");
    EXPECT_EQ(placed[0].second, (NormRect{0, 0, 0.25f, 0.25f}));
}

TEST(PresetGuides, RecordReadsDefaultsAndRefusesBrokenSlots) {
    auto read = [](const char* text) { return read_guide(Json::parse(text)); };
    EXPECT_EQ(read(R"({})").value(), PresetGuide{});
    EXPECT_EQ(read(R"({"slots":[{"owner_name":"A","extra":1}]})").value(),
              (PresetGuide{{{{0, 0, 0, 0}, "", "A"}}}));
    // The rect lacks "h". A slot may leave out its rect altogether, but not a part of it.
    EXPECT_FALSE(read(R"({"slots":[{"rect":{"x":0,"y":0,"w":1}}]})"));
    EXPECT_FALSE(read(R"({"slots":[{"owner":5}]})"));
    EXPECT_FALSE(read(R"({"slots":{}})"));
    // Comparing the text fixes the order of the keys too. The numbers used are exact in float, so
    // no rounding digits appear.
    EXPECT_EQ(guide_json({{{{0.5f, 0, 1, 1}, "u1", "A"}}}).dump(),
              R"({"slots":[{"rect":{"x":0.5,"y":0.0,"w":1.0,"h":1.0},"owner":"u1","owner_name":"A"}]})");
}

}  // namespace
}  // namespace mirun::app::layout
