/*
 * Tests the INI reader, the scene search, the frame-rate text and the finished OBS report lines.
 * The ObsConfig tests feed literals straight to the parsers. The ObsFolder tests build a
 * configuration folder on disk, supply process data through a FixtureSystem, and compare the
 * output with exact Japanese text, so a change of wording in the report has to be made here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/diag/obs_check.hpp"
#include "app/diag/obs_config.hpp"

namespace mirun::app {
namespace {

namespace fs = std::filesystem;

TEST(ObsConfig, IniRules) {
    // One text holds many edge cases: a byte order mark, mixed line endings, comment lines, a
    // repeated key, an unclosed section, full-width spaces around a header, and a last line
    // without a newline.
    auto a = parse_ini_text("\xEF\xBB\xBF[Basic]\r\n  ProfileDir = Main \r\nX=a=b\n;c=1\n#d=2\ne=1;2\nK=1\nK=2\n[Video\nv=3\n"
                            "\xE3\x80\x80[video]\xE3\x80\x80\nq=1\nempty=\nnoequals\n[ S ]\nz=9");
    EXPECT_EQ(ini_get(a, "Basic", "ProfileDir"), "Main");
    EXPECT_EQ(ini_get(a, "Basic", "X"), "a=b");
    EXPECT_FALSE(ini_get(a, "Basic", ";c"));
    EXPECT_EQ(ini_get(a, "Basic", "e"), "1;2");
    EXPECT_EQ(ini_get(a, "Basic", "K"), "2");
    EXPECT_EQ(ini_get(a, "Basic", "v"), "3");  // the unclosed section line was ignored
    EXPECT_EQ(ini_get(a, "video", "q"), "1");
    // Section names are case-sensitive: q was stored under "video", not "Video".
    EXPECT_FALSE(ini_get(a, "Video", "q"));
    EXPECT_FALSE(ini_get(a, "video", "empty"));
    EXPECT_EQ(ini_get(a, " S ", "z"), "9");
    // A byte order mark and CRLF endings must leave no trace in the resulting map.
    EXPECT_EQ(parse_ini_text("[Basic]\nProfileDir=Main\n"), parse_ini_text("\xEF\xBB\xBF[Basic]\r\nProfileDir=Main\r\n"));
    // `g` leaves ProfileDir blank, so the lookup falls through to `u`, while its
    // SceneCollectionFile is set and wins over the one in `u`.
    auto g = parse_ini_text("[Basic]\nProfileDir=\nSceneCollectionFile=G\n"), u = parse_ini_text("[Basic]\nProfileDir=U\nSceneCollectionFile=H\n");
    EXPECT_EQ(ini_basic_value({g, u}, "ProfileDir"), "U");
    EXPECT_EQ(ini_basic_value({g, u}, "SceneCollectionFile"), "G");
    EXPECT_FALSE(ini_basic_value({}, "ProfileDir"));
}

TEST(ObsConfig, SceneSearch) {
    auto doc = nlohmann::json::parse(R"({
      "current_program_scene": "Live",
      "sources": [
        {"id": "scene", "name": "Live", "settings": {"items": [{"name": "Mirun Out", "source_uuid": ""}]}},
        {"id": "scene", "name": "Other", "settings": {"items": [{"source_uuid": "u1"}, {"name": "Mirun Out"}]}},
        {"id": "spout_capture", "name": "Mirun Out", "uuid": "u1", "settings": {"b": "mirun local", "a": {"x": "MIRUNVIRTUALCAMERA"}}},
        {"id": "window_capture", "name": "Mirun title", "settings": {"window": "other"}},
        {"id": "dshow", "settings": {"list": ["x", "VTube Studio Cam"]}},
        {"id": "scene", "name": "Empty", "settings": {"items": [{}]}}
      ]})");
    // Only settings are searched, so the window_capture source does not count although its name
    // contains the word.
    auto hits = find_capture_sources(doc, "mirun");
    ASSERT_EQ(hits.size(), 1u);
    // Members are visited in name order, so the nested "a" is reached before "b" even though "b"
    // is written first.
    EXPECT_EQ(hits[0].key, "x");
    EXPECT_EQ(hits[0].value, "MIRUNVIRTUALCAMERA");
    // Live matches by name, since its source_uuid is empty. Other matches twice, by UUID and by
    // name, but is listed once.
    EXPECT_EQ(hits[0].scenes, (std::vector<SceneUse>{{"Live", true}, {"Other", false}}));
    auto vts = find_capture_sources(doc, "vtube");
    ASSERT_EQ(vts.size(), 1u);
    EXPECT_EQ(vts[0].key, "list");
    EXPECT_EQ(vts[0].scenes, (std::vector<SceneUse>{{"Other", false}, {"Empty", false}}));  // no name on either side
    nlohmann::json many = {{"current_scene", "S"}, {"sources", nlohmann::json::array()}};
    // Eight sources match but six are returned, in file order. The word sits after 100 characters,
    // so the value cut to 80 no longer shows it.
    for (int i = 0; i < 8; ++i) many["sources"].push_back({{"name", std::to_string(i)}, {"settings", {{"s", std::string(100, 'x') + "mirun"}}}});
    auto six = find_capture_sources(many, "mirun");
    ASSERT_EQ(six.size(), 6u);
    EXPECT_EQ(six[5].name, "5");
    EXPECT_EQ(six[0].value, std::string(80, 'x'));
    // A "sources" member that is not an array gives no hits and no exception.
    EXPECT_TRUE(find_capture_sources(nlohmann::json::parse(R"({"sources": {}})"), "mirun").empty());
    // Full lower-casing: a final sigma still matches its small form.
    EXPECT_EQ(find_capture_sources(nlohmann::json::parse(R"({"sources":[{"settings":{"t":"ΟΔΟΣ"}}]})"), "οδος").size(), 1u);
}

TEST(ObsConfig, FrameRateText) {
    // Rounding to two decimals comes before the choice of form: 29.996 becomes 30.00 and prints as
    // a whole number, while 29.994 stays 29.99.
    EXPECT_EQ(format_fps(29.996), "30fps");
    EXPECT_EQ(format_fps(29.994), "29.99fps");
    EXPECT_EQ(format_fps(30000.0 / 1001), "29.97fps");
    EXPECT_EQ(format_fps(60), "60fps");
}

// Creates a fresh folder with an empty Main profile for each test and removes it afterwards. The
// process id in the path keeps test runs that overlap from sharing files.
struct ObsFolder : ::testing::Test {
    fs::path root = fs::temp_directory_path() / fmt::format("mirun-obs-{}", ::getpid());
    platform::system::FixtureSystem sys;
    void SetUp() override { fs::create_directories(root / "basic" / "profiles" / "Main"); }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories((root / p).parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the check reads it. An existing file is replaced.
        std::ofstream(root / p, std::ios::binary) << text;
    }
};

TEST_F(ObsFolder, SummaryCapturesAndVirtualCamera) {
    sys.files["/proc/4242/stat"] = "4242 (obs) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0";
    // The Uid line holds 1000 and not 0, which is what leads to 一般権限 in the first report line.
    sys.files["/proc/4242/status"] = "Name:\tobs\nUid:\t1000\t1000\t1000\t1000\n";
    write("global.ini", "[Basic]\nProfileDir=\nSceneCollectionFile=Untitled\n");
    // global.ini leaves ProfileDir blank, so the profile name has to come from this file.
    write("user.ini", "[Basic]\nProfileDir=Main\n");
    // Both encoder sections are filled with different names. With Mode=advanced written in lower
    // case, the expected line shows x264 from [SimpleOutput].
    write("basic/profiles/Main/basic.ini",
          "[Video]\nOutputCX=1920\nOutputCY=1080\nFPSType=2\nFPSNum=30000\nFPSDen=1001\n[Output]\nMode=advanced\n"
          "[SimpleOutput]\nStreamEncoder=x264\n[AdvOut]\nEncoder=nvenc\n");
    // The collection is named "Untitled" in global.ini, while the file on disk carries the .json
    // extension.
    write("basic/scenes/Untitled.json", R"({"sources":[{"id":"spout_capture","name":"Mirun Out","settings":{"s":"Mirun Out"}}]})");
    auto lines = obs_environment_check(sys, root, VcamSetting::unknown);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "OBS: 起動中 pid=4242 一般権限 / 出力 1920x1080 29.97fps / 配信エンコーダ x264 / Spout2プラグイン 未導入");
    EXPECT_EQ(lines[1], "OBS取り込み: spout_capture「Mirun Out」s=Mirun Out シーン=どのシーンにも無い");
    EXPECT_EQ(lines[2], "OBS取り込み(VTS): 該当なし");
    // The default device folder is the real /dev, so only the part before the v4l2loopback result
    // is the same on each machine.
    EXPECT_TRUE(lines[3].starts_with("仮想カメラ: 設定=不明（設定値がまだ取れていない） / v4l2loopback="));
    // root / "dev" is not created, which makes the device result predictable.
    EXPECT_EQ(obs_environment_check(sys, root, VcamSetting::on, root / "dev")[3], "仮想カメラ: 設定=ON / v4l2loopback=なし");

    // The plug-in counts where the installer puts it; a folder of another system's name does not.
    write("plugins/win-spout/readme.txt", "another system's plug-in");
    EXPECT_TRUE(obs_environment_check(sys, root, VcamSetting::unknown)[0].ends_with(" / Spout2プラグイン 未導入"));
    write("plugins/mirun-spout-source/bin/64bit/mirun-spout-source.so", "module");
    EXPECT_TRUE(obs_environment_check(sys, root, VcamSetting::unknown)[0].ends_with(" / Spout2プラグイン 導入済"));

    // An empty fixture and a missing folder: each line still appears, with the reason in place of
    // the data.
    auto none = obs_environment_check(platform::system::FixtureSystem{}, root / "missing", VcamSetting::off);
    // The folder the program looked in, by this platform's name.
    const std::string missing = (root / "missing").string();
    EXPECT_EQ(none[0], "OBS: 起動していない / 出力 不明（" + missing + " なし） / Spout2プラグイン 未導入");
    EXPECT_EQ(none[1], "OBS取り込み: 不明（OBS 設定フォルダなし（" + missing + "））");
    EXPECT_EQ(none[2], "OBS取り込み(VTS): 不明（OBS 設定フォルダなし（" + missing + "））");
}

// Names from OBS's files never lead out of its folder.
TEST_F(ObsFolder, PathLikeNamesAreRefused) {
    write("secret/basic.ini", "[Video]\nOutputCX=1\nOutputCY=1\n");
    // Parent steps, an absolute path and both kinds of separator are refused, the backslash too,
    // although it is an ordinary file name character on Linux.
    for (const char* bad : {"../secret", "/etc", "a/b", "..", "a\\b"}) {
        write("global.ini", fmt::format("[Basic]\nProfileDir={}\nSceneCollectionFile={}\n", bad, bad));
        auto lines = obs_environment_check(sys, root, VcamSetting::on);
        EXPECT_EQ(lines[0], "OBS: 起動していない / 出力 不明（ProfileDir が不正） / Spout2プラグイン 未導入") << bad;
        EXPECT_EQ(lines[1], "OBS取り込み: 不明（SceneCollectionFile が不正）") << bad;
    }
    // These names are acceptable but their files do not exist, so the messages report a failed
    // read instead. The .JSON ending is kept as written, with no second extension added.
    write("global.ini", "[Basic]\nProfileDir=Gone\nSceneCollectionFile=x.JSON\n");
    auto lines = obs_environment_check(sys, root, VcamSetting::on);
    EXPECT_EQ(lines[0], "OBS: 起動していない / 出力 不明（プロファイル「Gone」の basic.ini を読めない） / Spout2プラグイン 未導入");
    EXPECT_EQ(lines[1], "OBS取り込み: 不明（シーン x.JSON を読めない: No such file or directory (os error 2)）");
}

}  // namespace
}  // namespace mirun::app
