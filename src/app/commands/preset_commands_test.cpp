// The preset commands through the program's own command table, on real preset files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/arrangement/b_presets.hpp"
#include "app/arrangement/mode_b.hpp"
#include "app/commands/command_table_test_fixture.hpp"
#include "app/commands/commands.hpp"
#include "app/state/state.hpp"
#include "app/store/preset_file.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app::commands {
namespace {

// Gives each test two peer layers, u2 at index 0 and u3 at index 1, on top of the program state
// and data folder of the command fixture. The tests rely on this: they address the layers by index
// or by the name "peer:u3".
class PresetCommands : public CommandTableTest {
protected:
    PresetCommands() {
        auto layers = app_.shared->layers.lock();
        layers->push_back(default_layer(LayerKind::peer, "peer:u2", 0));
        layers->push_back(default_layer(LayerKind::peer, "peer:u3", 1));
    }
    // Reads a file of the test's data folder as text. A failed read and a read without content
    // both become "<missing>", so a test can compare the result directly and a failure shows which
    // of the two it got.
    std::string file(const char* name) {
        auto text = base::read_file(data_.dir() / name);
        return text && *text ? **text : std::string("<missing>");
    }
};

TEST_F(PresetCommands, BPresetsStoreListApplyAndDeleteByExactName) {
    auto& st = *app_.shared;
    // Mode B has to be on here, because the first half checks that applying a preset moves the
    // layers themselves.
    arrangement::switch_mode_b(st, true);
    // The spaces around the name are trimmed before storing, so this preset is listed as "Row" and
    // the later save under "Row" finds it.
    ASSERT_TRUE(invoke("save_b_preset", R"({"name":"  Row  "})").ok);
    ASSERT_TRUE(invoke("apply_template", R"({"name":"circle"})").ok);
    ASSERT_TRUE(invoke("save_b_preset", R"({"name":"row"})").ok);
    // By now the template is "circle", so replacing "Row" leaves both presets holding "circle".
    // The list keeps "Row" first, which shows that a replaced preset keeps its position.
    ASSERT_TRUE(invoke("save_b_preset", R"({"name":"Row","image":null})").ok);  // replaces in place
    EXPECT_EQ(invoke("list_b_presets").text, R"(["Row","row"])");
    // The JSON escape is an ideographic space. Trimming covers Unicode spaces as well as ASCII
    // ones, so the name ends up empty and is refused.
    auto empty = invoke("save_b_preset", R"({"name":" \u3000 "})");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, "プリセット名を入力してください");

    // Moves the layers away from the saved arrangement first; without this step the apply below
    // would have no visible effect to check.
    ASSERT_TRUE(invoke("apply_template", R"({"name":"selfH"})").ok);
    const NormRect self_h = st.layers.lock()->at(0).rect;
    ASSERT_TRUE(invoke("apply_b_preset", R"({"name":"row"})").ok);
    EXPECT_EQ(st.layout.app_b.lock()->template_name, "circle");
    EXPECT_NE(st.layers.lock()->at(0).rect, self_h);
    // Applying matches the name exactly, so "ROW" finds neither "Row" nor "row", and the message
    // repeats the name as it was sent.
    auto missing = invoke("apply_b_preset", R"({"name":"ROW"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "プリセット「ROW」が見つかりません");

    // In A an apply changes the settings and appearance.json, never the layers.
    arrangement::switch_mode_b(st, false);
    // A copy, taken so that the rects from before the apply can be compared with the live ones
    // after it.
    const auto layers = *st.layers.lock();
    ASSERT_TRUE(invoke("apply_b_preset", R"({"name":"Row"})").ok);
    EXPECT_EQ(st.layout.app_b.lock()->template_name, "circle");
    EXPECT_NE(file("appearance.json").find("\"template\": \"circle\""), std::string::npos);
    for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(st.layers.lock()->at(i).rect, layers[i].rect);

    ASSERT_TRUE(invoke("delete_b_preset", R"({"name":"Row"})").ok);
    // Deleting a name that is not in the list succeeds and leaves the list alone.
    ASSERT_TRUE(invoke("delete_b_preset", R"({"name":"nobody"})").ok);
    EXPECT_EQ(invoke("list_b_presets").text, R"(["row"])");
}

// Saving through the command replaces a preset of the same name, so the duplicates are written
// straight to the file. Apply and save act on the first match, while delete removes each entry
// with that name.
TEST_F(PresetCommands, DuplicateNamesInTheFileFirstWinsDeleteTakesAll) {
    arrangement::BPreset a{.name = "x"}, b{.name = "x"}, c{.name = "y"};
    a.settings.template_name = "selfV";
    b.settings.template_name = "circle";
    arrangement::save_b_presets({a, b, c});
    ASSERT_TRUE(invoke("apply_b_preset", R"({"name":"x"})").ok);
    EXPECT_EQ(app_.shared->layout.app_b.lock()->template_name, "selfV");
    // Overwrites only the first "x" with the current settings. The list still has three entries,
    // and the second "x" at index 1 still holds "circle".
    ASSERT_TRUE(invoke("save_b_preset", R"({"name":"x"})").ok);
    auto list = arrangement::load_b_presets();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].settings.template_name, "circle");  // only the first was replaced
    ASSERT_TRUE(invoke("delete_b_preset", R"({"name":"x"})").ok);
    EXPECT_EQ(invoke("list_b_presets").text, R"(["y"])");
}

// A preset file this run cannot use reads as no presets with a warning, and the next save keeps it
// whole as ".bak" before writing the new list: a torn file, one that is not UTF-8, one beyond the
// size limit, a folder in its place.
TEST_F(PresetCommands, PresetFilesThisRunCannotUseAreKeptBeforeTheNextSave) {
    namespace fs = std::filesystem;
    // JSON cut off in the middle of an object, so it cannot be parsed although its beginning looks
    // like a real preset list.
    const std::string torn = R"([{"name":"kept","settings":{"template":)";
    struct Case {
        const char* what;
        // Puts the unusable file or folder at the given path. The loop clears that path first, so
        // a case can create whatever it needs there.
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"torn", [&](const fs::path& p) { ASSERT_TRUE(base::write_file_atomic(p, torn)); }},
        {"not UTF-8", [](const fs::path& p) { ASSERT_TRUE(base::write_file_atomic(p, "[{\"name\":\"\xff\"}]")); }},
        {"over the limit",
         [](const fs::path& p) {
             ASSERT_TRUE(base::write_file_atomic(p, "[]"));
             // Growing a file this way fills the new part with zero bytes, so the file starts with
             // "[]" and is exactly one byte longer than the limit.
             fs::resize_file(p, kMaxPresetFileBytes + 1);
         }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
    };
    // What a file or folder holds, enough to tell it was kept unchanged.
    auto held = [](const fs::path& p) -> std::string {
        // A folder counts as kept only if its content came along, so an empty folder gets a
        // different marker from one that still has "inside".
        if (fs::is_directory(p)) return fs::exists(p / "inside") ? "<folder>" : "<empty folder>";
        if (!fs::exists(p)) return "<missing>";
        std::ifstream in(p, std::ios::binary);
        // Size and first 64 bytes are enough to compare, which avoids loading the over-limit file.
        // The torn text is 39 bytes long and gives "39:" followed by all of it.
        std::string head(64, '\0');
        in.read(head.data(), head.size());
        // A file shorter than 64 bytes ends the read early; cutting the buffer to the count
        // actually read drops the unused zero bytes.
        head.resize(size_t(in.gcount()));
        return std::to_string(fs::file_size(p)) + ":" + head;
    };
    // Runs the same cases for the shared and the personal presets, which differ here only in file
    // name, command names and the letter in their messages.
    for (const char* kind : {"B", "A"}) {
        const bool b = kind[0] == 'B';
        const fs::path path = data_.dir() / (b ? "b_presets.json" : "a_presets.json");
        // The += operator appends to the file name without a path separator, giving
        // "b_presets.json.bak" next to the original; the / operator would name an entry inside it.
        auto bak = path;
        bak += ".bak";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            // The previous case leaves a good preset file and its own ".bak" behind. Both must go,
            // or this case would start from a usable file and compare against the wrong copy.
            fs::remove_all(path);
            fs::remove_all(bak);
            c.make(path);
            // Recorded before any command runs, since the save below replaces what is at this
            // path.
            const std::string before = held(path);
            // Created anew for each case, so the count below covers the warning of this one list
            // call and not those of earlier cases.
            base::log::Capture logs;
            EXPECT_EQ(invoke(b ? "list_b_presets" : "list_a_presets").text, "[]");
            EXPECT_EQ(logs.count(fmt::format("{} プリセットの読込に失敗（空扱い）", kind)), 1u);
            ASSERT_TRUE(invoke(b ? "save_b_preset" : "save_a_preset", R"({"name":"new"})").ok);
            // The new list does not contain the old content; the ".bak" is the only place where it
            // survives, and it must match byte count and beginning.
            EXPECT_EQ(held(bak), before);
            EXPECT_EQ(invoke(b ? "list_b_presets" : "list_a_presets").text, R"(["new"])");
            // The next save finds a good file: the kept one stays as it is.
            ASSERT_TRUE(invoke(b ? "save_b_preset" : "save_a_preset", R"({"name":"newer"})").ok);
            EXPECT_EQ(held(bak), before);
        }
        // A file that can be kept nowhere is not replaced at all, and the page hears so.
        fs::remove_all(bak);
        // A folder with content at the ".bak" path takes the place where the torn file would be
        // kept, so the save has to fail.
        fs::create_directories(bak / "inside");
        ASSERT_TRUE(base::write_file_atomic(path, torn));
        base::log::Capture logs;
        const auto refused = invoke(b ? "save_b_preset" : "save_a_preset", R"({"name":"lost"})");
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.text.starts_with(fmt::format("{} プリセットの保存に失敗", kind))) << refused.text;
        // The refused save must leave the original file exactly as it was, because no other copy
        // of it exists at this point.
        EXPECT_EQ(file(b ? "b_presets.json" : "a_presets.json"), torn);
        EXPECT_EQ(logs.count(fmt::format("{} プリセットの保存に失敗", kind)), 1u);
        fs::remove_all(bak);
    }
}

// A hundred and fifty presets, each with the looks of twenty layers, are far beyond a megabyte and
// load whole.
TEST_F(PresetCommands, ManyPresetsWithTheirLooksLoadWhole) {
    std::vector<arrangement::BPreset> list;
    for (int i = 0; i < 150; ++i) {
        arrangement::BPreset p{.name = fmt::format("preset {}", i)};
        // The keys run from "peer:00000000" to "peer:00000013", as 19 is 13 in hexadecimal, so
        // each preset has twenty distinct entries.
        for (int j = 0; j < 20; ++j) p.visual[fmt::format("peer:{:08x}", j)] = LayerVisual{};
        p.order.assign(20, "__break__");
        list.push_back(std::move(p));
    }
    arrangement::save_b_presets(list);
    // Checks the test data itself: 2 << 20 is 2097152 bytes, about 14000 for each of the 150
    // presets. If presets became smaller, the test would no longer cover a large file, and this
    // line would say so.
    ASSERT_GT(std::filesystem::file_size(data_.dir() / "b_presets.json"), size_t(2) << 20);
    ASSERT_EQ(arrangement::load_b_presets().size(), 150u);
    // A save reads the stored list, adds to it and writes it back, so a large file that was
    // dropped on reading would show up here as a list of one.
    ASSERT_TRUE(invoke("save_b_preset", R"({"name":"one more"})").ok);
    const auto back = arrangement::load_b_presets();
    ASSERT_EQ(back.size(), 151u);
    // Index 149 is the last of the original presets; the new one is appended after it at index
    // 150.
    EXPECT_EQ(back[149].visual.size(), 20u);
    // A ".bak" would mean that the save had taken the large file for an unusable one.
    EXPECT_FALSE(std::filesystem::exists(data_.dir() / "b_presets.json.bak"));
}

// Only applying is tied to the mode. The refusal comes before the name is looked up, so a preset
// that exists gets the general message in B, and "other" gets the not-found message only once B is
// off again.
TEST_F(PresetCommands, APresetsAreRefusedInModeB) {
    ASSERT_TRUE(invoke("save_a_preset", R"({"name":"shared"})").ok);
    EXPECT_EQ(invoke("list_a_presets").text, R"(["shared"])");
    arrangement::switch_mode_b(*app_.shared, true);
    auto refused = invoke("apply_a_preset", R"({"name":"shared"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "いまはプリセットを適用できません");
    arrangement::switch_mode_b(*app_.shared, false);
    EXPECT_TRUE(invoke("apply_a_preset", R"({"name":"shared"})").ok);
    EXPECT_EQ(invoke("apply_a_preset", R"({"name":"other"})").text, "プリセット「other」が見つかりません");
    ASSERT_TRUE(invoke("delete_a_preset", R"({"name":"shared"})").ok);
    EXPECT_EQ(invoke("list_a_presets").text, "[]");
}

// A picture of 43 bytes in the accepted form: the 23-byte JPEG data URL prefix followed by some
// data.
constexpr std::string_view kJpeg = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";

// Covers the picture and the guide, the record of who stood where at the time of saving. The view
// compares that record with the current layers, by id first and by display name for an owner who
// is gone.
TEST_F(PresetCommands, PresetsKeepTheirGuidePictureAndTheViewMatchesTodaysLayers) {
    auto& st = *app_.shared;
    {
        auto layers = st.layers.lock();
        layers->at(0).display_name = "Ann";
        layers->at(1).display_name = "Bo";
        // Only the second layer gets its own rect. The first keeps the default one, which appears
        // in the expected view as 0.15, 0.15, 0.5, 0.5.
        layers->at(1).rect = {0.5f, 0, 0.25f, 0.5f};
    }
    // Both kinds use the same preset name on purpose: the pictures share one file and are kept
    // apart by the keys "a:p" and "b:p".
    for (const char* kind : {"a", "b"}) {
        SCOPED_TRACE(kind);
        const std::string save = std::string("save_") + kind + "_preset";
        ASSERT_TRUE(invoke(save, fmt::format(R"({{"name":"p","image":"{}"}})", kJpeg)).ok);
        EXPECT_NE(file("preset_guides.json").find(fmt::format(R"("{}:p":"{}")", kind, kJpeg)), std::string::npos);
    }
    // u2 left; u3 is still here under a new name; a newcomer shows u2's old name.
    {
        auto layers = st.layers.lock();
        layers->at(0) = default_layer(LayerKind::peer, "peer:u9", 0);
        layers->at(0).display_name = "Ann";
        layers->at(1).display_name = "Bob";
    }
    // Slot 1 still names u2 as owner although u9 now matches it through the name "Ann". Slot 2
    // matches by id and keeps "Bo", the name at saving time, even though u3 is now called "Bob".
    EXPECT_EQ(invoke("get_preset_guide", R"({"kind":"b","name":"p"})").text,
              fmt::format(R"({{"image":"{}","slots":[)"
                          R"({{"n":1,"rect":{{"x":0.15,"y":0.15,"w":0.5,"h":0.5}},"owner":"u2","owner_name":"Ann","matched_by":"name"}},)"
                          R"({{"n":2,"rect":{{"x":0.5,"y":0.0,"w":0.25,"h":0.5}},"owner":"u3","owner_name":"Bo","matched_by":"id"}}]}})",
                          kJpeg));
    // The kind must be exactly "a" or "b", so "A" and "ab" give null just as the unknown preset
    // "q" does.
    for (const char* args : {R"({"kind":"A","name":"p"})", R"({"kind":"ab","name":"p"})", R"({"kind":"a","name":"q"})"})
        EXPECT_EQ(invoke("get_preset_guide", args).text, "null") << args;

    // A picture that is no JPEG data URL of 24 to 400000 bytes removes the stored one.
    const std::string too_big = "data:image/jpeg;base64," + std::string(400000, 'A');
    // One wrong image type, then the bare 23-byte prefix, one byte below the minimum, then 23 +
    // 400000 = 400023 bytes, above the maximum.
    for (std::string bad : {std::string("data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="),
                            std::string("data:image/jpeg;base64,"), too_big}) {
        // Stores a good picture again in each round; otherwise the later rounds would find none to
        // remove and pass without testing anything.
        ASSERT_TRUE(invoke("save_a_preset", fmt::format(R"({{"name":"p","image":"{}"}})", kJpeg)).ok);
        ASSERT_TRUE(invoke("save_a_preset", nlohmann::json{{"name", "p"}, {"image", bad}}.dump()).ok);
        EXPECT_EQ(file("preset_guides.json").find("\"a:p\""), std::string::npos) << bad.substr(0, 30);
    }
    ASSERT_TRUE(invoke("delete_b_preset", R"({"name":"p"})").ok);
    // Deleting the preset removes its picture too. The one for "a:p" went in the loop above, so
    // the file is left as an empty object.
    EXPECT_EQ(file("preset_guides.json"), "{}");

    // With the setting at "0" the view is null even for a preset that exists, and a save stores
    // neither the picture nor the guide.
    base::env::set_value("MIRUN_LAYOUT_GUIDE", "0");
    EXPECT_EQ(invoke("get_preset_guide", R"({"kind":"a","name":"p"})").text, "null");
    ASSERT_TRUE(invoke("save_b_preset", fmt::format(R"({{"name":"off","image":"{}"}})", kJpeg)).ok);
    // Turned back on before the last check, so that its null comes from the preset having no guide
    // and not from the setting.
    base::env::unset_value("MIRUN_LAYOUT_GUIDE");
    EXPECT_EQ(file("preset_guides.json"), "{}");
    EXPECT_EQ(invoke("get_preset_guide", R"({"kind":"b","name":"off"})").text, "null");  // stored without a guide
}

TEST_F(PresetCommands, ApplyingMovesNewcomersOntoTheirSlotsButNeverLockedLayers) {
    auto& st = *app_.shared;
    // The two rects do not overlap: one spans x 0.6 to 0.9, the other x 0 to 0.2. The position
    // therefore tells whether the layer was moved.
    const NormRect slot{0.6f, 0.1f, 0.3f, 0.3f}, elsewhere{0.0f, 0.6f, 0.2f, 0.2f};
    for (const char* kind : {"a", "b"}) {
        SCOPED_TRACE(kind);
        const bool b = kind[0] == 'b';
        arrangement::switch_mode_b(st, b);
        // The personal arrangement may reorder the list: the layer that is not u3 is the one replaced.
        const auto replace = [&](const char* name, NormRect rect, bool locked) {
            auto layers = st.layers.lock();
            // With two layers in the list, one of them is always not u3, so the iterator can be
            // used without comparing it to the end.
            auto it = std::find_if(layers->begin(), layers->end(), [](const auto& l) { return l.name != "peer:u3"; });
            *it = default_layer(LayerKind::peer, name, 0);
            it->display_name = "Ann";
            it->rect = rect;
            it->locked = locked;
        };
        // The guide is saved with u2 on the slot under the name "Ann", the name by which the
        // newcomer is matched later.
        replace("peer:u2", slot, false);
        ASSERT_TRUE(invoke(std::string("save_") + kind + "_preset", R"({"name":"g"})").ok);
        // u2 left and a newcomer under the same display name sits elsewhere.
        for (const bool locked : {true, false}) {
            // Puts the newcomer back elsewhere in each round, so the unlocked round does not
            // inherit a position from the locked one.
            replace("peer:u9", elsewhere, locked);
            ASSERT_TRUE(invoke(std::string("apply_") + kind + "_preset", R"({"name":"g"})").ok);
            auto layers = *st.layers.lock();
            auto it = std::find_if(layers.begin(), layers.end(), [](const auto& l) { return l.name == "peer:u9"; });
            ASSERT_NE(it, layers.end());
            // A locked layer is not the guide's to move; in B the template step places it after.
            if (locked)
                EXPECT_NE(it->rect, slot);
            else
                EXPECT_EQ(it->rect, slot);
            // Outside B no template step follows, so a locked layer must stay exactly where it was
            // and not merely off the slot.
            if (!b && locked) EXPECT_EQ(it->rect, elsewhere);
            // In B the new rect must also reach the stored visuals under the newcomer's name, not
            // only the layer; at() throws if that entry is absent.
            if (b && !locked) EXPECT_EQ(st.layout.b_visuals.lock()->at("peer:u9").rect, slot);
        }
    }
    arrangement::switch_mode_b(st, false);
}

TEST_F(PresetCommands, ClearLayoutGuideRemovesThePicture) {
    *app_.shared->compose.layout_guide.lock() = LayoutGuideImage{std::make_shared<const std::vector<uint8_t>>(4, 255), 1, 1};
    ASSERT_TRUE(invoke("clear_layout_guide").ok);
    EXPECT_FALSE(app_.shared->compose.layout_guide.lock()->has_value());
    // Clearing again when there is no picture is still a success.
    EXPECT_TRUE(invoke("clear_layout_guide").ok);
}

TEST_F(PresetCommands, AnUnreadableGuideFileIsKeptAsBakBeforeBeingReplaced) {
    // The string and the object are both left unclosed, so the file cannot be parsed.
    const std::string torn = R"({"b:kept":"data:image/jpeg;base64,AAAA)";
    ASSERT_TRUE(base::write_file_atomic(data_.dir() / "preset_guides.json", torn));
    ASSERT_TRUE(invoke("save_b_preset", fmt::format(R"({{"name":"new","image":"{}"}})", kJpeg)).ok);
    EXPECT_EQ(file("preset_guides.json.bak"), torn);
    // The new file starts from an empty object. The entry "b:kept" is not carried over and remains
    // only in the ".bak".
    EXPECT_EQ(file("preset_guides.json"), fmt::format(R"({{"b:new":"{}"}})", kJpeg));
}

}  // namespace
}  // namespace mirun::app::commands
