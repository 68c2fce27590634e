/*
 * Pins down where the data folder resolves, how appearance.json and the arrangement and name-card
 * records are read, and whether a fault costs one key or the whole file. Tests that go through
 * load_appearance need a live TempDataDir, because the loader finds its file through the
 * environment variable that object sets. They open a log capture after writing the file, so the
 * count covers what loading logs. The other cases hand text straight to the parse functions and
 * need no folder.
 */
#include "app/store/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/deep_json.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

using testing::TempDataDir;

// An ASSERT in a helper returns from the helper alone, so after a failed write the calling test
// still runs on and is marked as failed.
void write_appearance(const TempDataDir& d, std::string_view text) {
    ASSERT_TRUE(base::write_file_atomic(d.dir() / "appearance.json", text));
}

TEST(DataDir, LocalAppDataWinsThenXdgThenHome) {
    TempDataDir d;
    EXPECT_EQ(data_dir(), d.root() / "Mirun");
    EXPECT_EQ(appearance_path(), d.root() / "Mirun" / "appearance.json");
    // TempDataDir set LOCALAPPDATA, which hides the other two variables; taking away one at a time
    // exposes the next choice.
    base::env::unset_value("LOCALAPPDATA");
    base::env::set_value("XDG_DATA_HOME", "/tmp/xdg-test");
    EXPECT_EQ(data_dir(), std::filesystem::path("/tmp/xdg-test/Mirun"));
    base::env::unset_value("XDG_DATA_HOME");
    base::env::set_value("HOME", "/home/someone");
    EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.local/share/Mirun"));
    EXPECT_FALSE(std::filesystem::exists(d.dir()));  // resolving creates nothing
}

// The array form gives the ten values by position, in the field order of PersistedSettings. Keys
// absent from a nested record keep their defaults, hence 0.18 for circle_size.
TEST(Appearance, ArrayFormAndRecordsReadLikeTheObject) {
    auto s = parse_persisted_settings(R"([{"template":"talk"},{},[1920,1080],24,3000,0.1,"#00ff00",true,45,"host"])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->a.template_name, "talk");
    EXPECT_FLOAT_EQ(s->a.circle_size, 0.18f);
    EXPECT_EQ(s->canvas, (CanvasSize{1920, 1080}));
    EXPECT_EQ(s->arrange_mode, "host");
    EXPECT_EQ(s->virtual_camera, true);
    // The parser itself does not limit circle_size: 5.0 comes back as written.
    EXPECT_EQ(parse_persisted_settings(R"({"a":{"circle_size":5.0}})")->a.circle_size, 5.0f);
}

// A value of the wrong kind costs that value only: the other keys of the file still count.
TEST(Appearance, AValueOfTheWrongKindCostsThatKeyOnly) {
    // Each fragment is syntactically valid JSON with an unusable value, such as 4294967296, which
    // is one more than a uint32_t holds.
    for (std::string bad : {R"("a":null)", R"("canvas":[1920])", R"("publish_fps":-1)", R"("publish_fps":30.5)",
                            R"("a":{"shape":"Circle"})", R"("publish_fps":4294967296)", R"("output_fps":"60")"}) {
        SCOPED_TRACE(bad);
        TempDataDir d;
        // The sound key stands first and 0.2 lies inside the permitted 0.01 to 0.5, so clamping at
        // load cannot change it and its survival shows that the rest of the file still counts.
        write_appearance(d, R"({"vad_threshold":0.2,)" + bad + "}");
        base::log::Capture cap;
        auto s = load_appearance();
        ASSERT_TRUE(s);
        EXPECT_EQ(cap.count("見た目設定の読込に失敗（既定値を使用）"), 1u);
        // The fallback of 0 makes a lost key fail the comparison instead of reading an empty
        // optional.
        EXPECT_FLOAT_EQ(s->vad_threshold.value_or(0), 0.2f);
        EXPECT_FALSE(s->publish_fps);
        EXPECT_FALSE(s->output_fps);
        EXPECT_FALSE(s->canvas);
        EXPECT_EQ(s->a, ModeBSettings{});
    }
}

TEST(Appearance, BadFilesAreRejectedWholeWithOneWarning) {
    auto bad_files = testing::deep_json_shapes();
    // These fail as a whole: a repeated key, trailing text, a value that is neither object nor
    // array, an eleventh element, a number too large for a double, a byte order mark and bytes
    // that are not UTF-8. The -1 costs just its key in the object form, but in the array form it
    // rejects the file.
    for (std::string bad : {
             R"({"output_fps":30,"output_fps":31})", R"({} {})", R"("x")",
             R"([{},{},null,1,2,3,null,false,30,null,"extra"])", R"([{},{},null,-1])",
             R"({"vad_threshold":1e999})", "\xEF\xBB\xBF{}", "{\"canvas_bg\":\"\xff\"}", "<directory>"})
        bad_files.push_back(std::move(bad));
    // The explicit length of 3 keeps the NUL byte in the string; without it the text would end at
    // the braces and be a valid empty object.
    bad_files.push_back(std::string("{}\0", 3));
    // The 14 characters before and 2 after the filler put this text 16 bytes over the size limit.
    bad_files.push_back("{\"canvas_bg\":\"" + std::string(kMaxDataFileBytes, '#') + "\"}");
    for (const auto& bad : bad_files) {
        SCOPED_TRACE(bad.substr(0, 40));
        TempDataDir d;
        // The marker text is not written; a folder takes the file's place to test a path that is
        // no regular file.
        if (bad == "<directory>")
            std::filesystem::create_directories(d.dir() / "appearance.json");
        else
            write_appearance(d, bad);
        base::log::Capture cap;
        EXPECT_FALSE(load_appearance());
        EXPECT_EQ(cap.count("見た目設定の読込に失敗（既定値を使用）"), 1u);
    }
    // An empty array is a usable file, since missing trailing elements are allowed, and a file
    // that does not exist yields nothing without a warning.
    TempDataDir d;
    write_appearance(d, "[]");
    EXPECT_TRUE(load_appearance());
    base::log::Capture cap;
    std::filesystem::remove(d.dir() / "appearance.json");
    EXPECT_FALSE(load_appearance());
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_NE(parse_persisted_settings("5").error().find("struct PersistedSettings"), std::string::npos);
}

TEST(Records, ModeBAndNamecardReadingRules) {
    EXPECT_EQ(*parse_modeb_settings("{}"), ModeBSettings{});
    EXPECT_EQ(parse_modeb_settings(R"({"shape":"rect169"})")->shape, MaskShape::rect169);
    EXPECT_FALSE(parse_modeb_settings(R"({"shape":"Circle"})"));
    EXPECT_FALSE(parse_modeb_settings("null"));

    // The exact text matters here: two-space indentation, keys in field order, and arrays spread
    // over several lines.
    std::string text = namecard_settings_json_text(NamecardSettings{});
    EXPECT_TRUE(text.starts_with("{\n  \"timing\": \"always\","));
    EXPECT_TRUE(text.ends_with("\"font_family\": \"Yu Gothic UI\"\n}"));
    EXPECT_NE(text.find("\"inner_color\": [\n    17,\n    17,\n    17\n  ]"), std::string::npos);
    auto j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j.size(), 18u);
    // These two keys may be missing; their defaults, false and 100, fill in, so the result still
    // equals a default record.
    j.erase("name_bg_pill");
    j.erase("name_bg_width_pct");
    auto r = parse_namecard_settings(j.dump());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, NamecardSettings{});
    j.erase("font_family");
    EXPECT_NE(parse_namecard_settings(j.dump()).error().find("missing field `font_family`"), std::string::npos);
    j = nlohmann::ordered_json::parse(text);
    // A colour must have exactly three parts, so a fourth is an error and is not cut off.
    j["name_color"] = {1, 2, 3, 4};
    EXPECT_FALSE(parse_namecard_settings(j.dump()));
}

}  // namespace
}  // namespace mirun::app
