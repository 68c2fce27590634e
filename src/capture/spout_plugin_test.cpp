/*
 * Tests the plug-in offer and its install in a throwaway folder tree, away from the user's real
 * OBS configuration. The fixture builds a small plug-in folder and points the paths below one
 * root, but leaves OBS's folder and the data folder unmade, so each test creates just the state it
 * needs. The tests go from the status decision through recording the answer to a copy over
 * existing files and the failing installs with their exact messages.
 */
#include "capture/spout_plugin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files.hpp"

namespace mirun::capture {
namespace {

namespace fs = std::filesystem;

class SpoutPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; remove_all then
        // clears what an earlier run with the same id may have left.
        root = fs::temp_directory_path() / fmt::format("mirun-spoutplugin-{}", ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "program/plugin/bin/64bit");
        std::ofstream(root / "program/plugin/bin/64bit/source.so") << "module";
        std::ofstream(root / "program/plugin/readme.txt") << "readme";
        // Only named here, not created: until a test makes this folder, OBS counts as absent.
        paths.obs_folder = root / "config/obs-studio";
        paths.source = root / "program/plugin";
        paths.prompt_file = root / "data/Mirun/spout_prompt.json";
    }
    void TearDown() override { fs::remove_all(root); }
    void write_prompt(const char* text) {
        fs::create_directories(paths.prompt_file->parent_path());
        // ASSERT_TRUE returns from this helper only, so a calling test goes on after a failed
        // write.
        ASSERT_TRUE(base::write_file_atomic(*paths.prompt_file, text));
    }
    fs::path root;
    SpoutPluginPaths paths;
};

TEST_F(SpoutPlugin, StatusFollowsTheFoldersAndTheAnswer) {
    // The offer is due only with OBS present, the plug-in absent and no valid answer; the
    // unreadable file and the string "yes" both count as no answer.
    struct Case {
        bool obs, installed;
        const char* prompt;  // nullptr: no file
        bool should_prompt;
    } cases[] = {
        {false, false, nullptr, false},                 // no OBS: never asked
        {true, false, nullptr, true},                   // OBS without the plug-in
        {true, false, R"({"answered":true})", false},   // answered before
        {true, false, R"({"answered":false})", true},
        {true, false, "{broken", true},
        {true, false, R"({"answered":"yes"})", true},
        {true, true, nullptr, false},                   // already there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("obs={} installed={} prompt={}", c.obs, c.installed, c.prompt ? c.prompt : "none"));
        // SetUp runs once for the whole test, not once per row, so each row first clears the
        // folders and the answer of the row before.
        fs::remove_all(root / "config");
        fs::remove_all(root / "data");
        if (c.obs) fs::create_directories(*paths.obs_folder);
        if (c.installed) fs::create_directories(paths.destination());
        if (c.prompt) write_prompt(c.prompt);
        auto s = get_spout_status(paths);
        EXPECT_EQ(s.obs_detected, c.obs);
        EXPECT_EQ(s.already_installed, c.installed);
        EXPECT_EQ(s.should_prompt, c.should_prompt);
    }
}

TEST_F(SpoutPlugin, DismissRecordsTheAnswer) {
    fs::create_directories(*paths.obs_folder);
    // Checked before the dismissal to show that the later false comes from the recorded answer and
    // not from a missing folder.
    EXPECT_TRUE(get_spout_status(paths).should_prompt);
    dismiss_spout_prompt(paths);
    // One dereference opens the read result, the other the file's contents. The data folder did
    // not exist before, so this also shows that dismissing creates it.
    EXPECT_EQ(**base::read_file(*paths.prompt_file), R"({"answered":true})");
    EXPECT_FALSE(get_spout_status(paths).should_prompt);
    // Without a data folder nothing is written and nothing fails.
    paths.prompt_file.reset();
    dismiss_spout_prompt(paths);
}

TEST_F(SpoutPlugin, InstallCopiesThePluginFolderAndASecondStatusFindsIt) {
    fs::create_directories(*paths.obs_folder);
    // A file the user already had there is replaced; one only there stays.
    fs::create_directories(paths.destination());
    // readme.txt is in both folders and mine.txt only in the destination, which tells replacing
    // single files from replacing the whole folder.
    std::ofstream(paths.destination() / "readme.txt") << "old";
    std::ofstream(paths.destination() / "mine.txt") << "mine";
    auto done = install_spout_plugin(paths);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, fmt::format("OBS 用 Spout2 プラグインを導入しました。OBS で「Spout2 Capture」ソースを追加し、Sender に "
                                 "\"Mirun Out\" を選んでください。（導入先: {}）",
                                 paths.destination().string()));
    // Two folders deep, so it is there only if the copy recursed and made the folders between.
    EXPECT_EQ(**base::read_file(paths.destination() / "bin/64bit/source.so"), "module");
    EXPECT_EQ(**base::read_file(paths.destination() / "readme.txt"), "readme");
    EXPECT_TRUE(fs::exists(paths.destination() / "mine.txt"));
    auto s = get_spout_status(paths);
    EXPECT_TRUE(s.already_installed);
    EXPECT_FALSE(s.should_prompt);
}

// The manual way names this system's plug-in folder of OBS, never another system's.
TEST_F(SpoutPlugin, InstallFailuresGiveTheManualWayAndStillRecordTheAnswer) {
    // Starts with the bracket that closes the reason, so a test can put a full reason before it or
    // match it alone as the ending.
    auto manual_tail = [](const std::string& dest) {
        return fmt::format("）。手動で導入する場合は {} から mirun-spout-source をダウンロードし、フォルダの中身を {} "
                           "へ配置してください。",
                           kSpoutPluginDownloadPage, dest);
    };
    const std::string here = (root / "config/obs-studio/plugins/mirun-spout-source").string();
    auto missing = paths;
    missing.source = root / "program/none";
    // OBS's folder does not exist yet either, but install only asks that its path is set, so the
    // missing source is what gets reported.
    auto r = install_spout_plugin(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "自動導入に失敗しました（同梱の mirun-spout-source フォルダが見つかりませんでした" + manual_tail(here));
    EXPECT_EQ(**base::read_file(*paths.prompt_file), R"({"answered":true})");

    // A destination that cannot be made: the copy's own error, and nothing is run to retry it.
    fs::create_directories(*paths.obs_folder);
    // A plain file named "plugins" makes creating the folder below it fail.
    std::ofstream(*paths.obs_folder / "plugins") << "a file where the folder belongs";
    r = install_spout_plugin(paths);
    ASSERT_FALSE(r);
    // The system's own error text follows the path, so only the start and the end of the message
    // are compared.
    EXPECT_TRUE(r.error().starts_with("自動導入に失敗しました（" + (*paths.obs_folder / "plugins").string())) << r.error();
    EXPECT_TRUE(r.error().ends_with(manual_tail(here)));

    auto no_config = paths;
    // With no configuration folder known, the manual way falls back to the default path written
    // with "~".
    no_config.obs_folder.reset();
    r = install_spout_plugin(no_config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "自動導入に失敗しました（環境変数 XDG_CONFIG_HOME と HOME が取得できませんでした" +
                             manual_tail("~/.config/obs-studio/plugins/mirun-spout-source"));
}

}  // namespace
}  // namespace mirun::capture
