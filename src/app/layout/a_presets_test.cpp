/*
 * Checks the preset list on disk and what applying a preset does to the layers and the room. A
 * TempDataDir takes the place of the data directory, and a Participant supplies the SharedState
 * and collects the messages it sends. The tests go from storing and reading back, through an empty
 * entry and an unreadable file, to a preset that sets the style fields together.
 */
#include "app/layout/a_presets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/layout/layout_test_support.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

// The directory is made first because an ofstream does not create folders and would fail without a
// word. The temporary stream closes at the end of its statement, so the text is on disk when this
// returns.
void write_presets_file(const app::testing::TempDataDir& data, const std::string& text) {
    std::filesystem::create_directories(data.dir());
    std::ofstream(data.dir() / "a_presets.json") << text;
}

TEST(APresets, SavedPresetsReadBackAndReplaceByName) {
    app::testing::TempDataDir data;
    Participant p("me");
    p.add_layer("peer:aa");
    p.add_layer("image:1");
    {
        auto layers = p.st->layers.lock();
        (*layers)[0].border_radius = 6;
        (*layers)[0].bg_rgba[3] = 10;
        (*layers)[1].border_radius = 40;  // images do not count
    }
    p.st->layout.app_a.lock()->template_name = "circle";
    store_a_preset(*p.st, "one", std::nullopt);
    store_a_preset(*p.st, "two", std::nullopt);
    // Changed between the stores so that "one" must be replaced in place with 0.5, while "two"
    // keeps the 0.18 it was stored with.
    p.st->layout.app_a.lock()->circle_size = 0.5f;
    store_a_preset(*p.st, "one", std::nullopt);
    const auto list = load_a_presets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "one");
    EXPECT_EQ(list[0].settings.circle_size, 0.5f);
    EXPECT_EQ(list[0].settings.template_name, "circle");
    EXPECT_EQ(list[0].border_radius, 6.0f);
    // An alpha of 10 is faint but not 0, so the plate counts as on.
    EXPECT_EQ(list[0].bg_on, true);
    EXPECT_EQ(list[0].namecard, NamecardSettings{});
    EXPECT_EQ(list[1].settings.circle_size, 0.18f);
    const std::string text = base::read_file(data.dir() / "a_presets.json").value().value();
    // Pins the indent and the key order: a plain json object would sort its keys and put "bg_on"
    // first.
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"name\": \"one\",\n    \"settings\": {\n      \"circle_size\": 0.5,"));
    ASSERT_TRUE(list[0].guide);  // the participant layer, never the image
    EXPECT_EQ(list[0].guide->slots.size(), 1u);
    EXPECT_EQ(parse_a_presets(a_presets_text(list)).value().size(), 2u);

    delete_a_preset("one");
    ASSERT_EQ(load_a_presets().size(), 1u);
    EXPECT_EQ(load_a_presets()[0].name, "two");
}

TEST(APresets, AnEntryWithNothingLoadsWithDefaults) {
    app::testing::TempDataDir data;
    // The entry has no name, so it is reached below under the empty string.
    write_presets_file(data, "[{}]");
    const auto list = load_a_presets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[0].settings, ModeBSettings{});
    EXPECT_FALSE(list[0].namecard || list[0].bg_on || list[0].border_radius || list[0].guide);

    Participant p("me");
    p.add_layer("peer:aa");
    const auto before = *p.layer("peer:aa");
    // Shows that the settings are replaced as a whole, even by an empty entry, while the unset
    // optionals leave the layer unchanged and send nothing.
    p.st->layout.app_a.lock()->circle_size = 0.9f;
    // The fallback is the opposite of the expected answer, so an error result fails the check too.
    EXPECT_TRUE(apply_a_preset_by_name(*p.st, "").value_or(false));
    EXPECT_EQ(p.st->layout.app_a.snapshot(), ModeBSettings{});
    EXPECT_EQ(visual_from_layer(*p.layer("peer:aa")), visual_from_layer(before));
    EXPECT_TRUE(p.sent().empty());
    EXPECT_FALSE(apply_a_preset_by_name(*p.st, "missing").value_or(true));
}

TEST(APresets, AnUnreadableFileLoadsEmptyWithOneWarningAndIsKeptAside) {
    app::testing::TempDataDir data;
    // The repeated "name" is the fault here; a parser that quietly kept one of the two would load
    // an entry.
    const std::string broken = R"([{"name":"a","name":"b"}])";
    write_presets_file(data, broken);
    base::log::Capture capture;
    EXPECT_TRUE(load_a_presets().empty());
    EXPECT_EQ(capture.count("A プリセットの読込に失敗（空扱い）"), 1u);
    // A name that is a number, an unknown shape and an object in place of the list: one bad entry
    // refuses the whole text.
    for (const char* bad : {R"([{"name":3}])", R"([{"settings":{"shape":"hexagon"}}])", R"({"name":"x"})"})
        EXPECT_FALSE(parse_a_presets(bad)) << bad;

    Participant p("me");
    // The store starts from the empty list, so only "fresh" is in the new file, and the old bytes
    // must survive unchanged in the .bak file.
    store_a_preset(*p.st, "fresh", std::nullopt);
    ASSERT_EQ(load_a_presets().size(), 1u);
    EXPECT_EQ(base::read_file(data.dir() / "a_presets.json.bak").value().value(), broken);
}

TEST(APresets, ApplyingSetsPlatesRadiiAndNameCardsAndTellsTheRoom) {
    app::testing::TempDataDir data;
    Participant p("me");
    p.add_layer("peer:aa");
    p.add_layer("item:aa:0");
    {
        auto layers = p.st->layers.lock();
        (*layers)[0].bg_rgba = {1, 2, 3, 200};
        (*layers)[0].bg_rgba2 = {4, 5, 6, 200};
    }
    APreset preset;
    preset.name = "x";
    // Opens the branch for shape and border, which is reached only when the preset does not
    // arrange.
    preset.settings.style_set = true;
    preset.settings.shape = MaskShape::square;
    preset.settings.border_width = 7;
    preset.bg_on = false;
    // A negative radius is raised to 0 when applied.
    preset.border_radius = -3;
    preset.namecard = NamecardSettings{};
    preset.namecard->font_size = 44;
    apply_a_preset_entry(*p.st, preset);
    const auto aa = *p.layer("peer:aa");
    EXPECT_EQ(aa.bg_rgba, (std::array<uint8_t, 4>{1, 2, 3, 0}));
    EXPECT_EQ(aa.bg_rgba2[3], 0);
    EXPECT_EQ(aa.border_radius, 0.0f);
    EXPECT_EQ(aa.mask, MaskShape::square);
    EXPECT_EQ(aa.border_width, 7.0f);
    EXPECT_EQ(p.st->layout.namecard.lock()->font_size, 44.0f);
    const auto sent = p.sent();
    // Shape: a refit and a style op; border: a style op; the plate: the whole style; the name card.
    ASSERT_EQ(sent.size(), 5u);
    // The item layer is skipped, so the plate step sends one message, at index 3 after the three
    // for shape and border.
    EXPECT_EQ(sent[3]["props"]["bgAlpha"], 0.0);
    EXPECT_EQ(sent[4]["type"], "namecard-style");
    EXPECT_EQ(sent[4]["fontSize"], 44.0);
}

}  // namespace
}  // namespace mirun::app::layout
