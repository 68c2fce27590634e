/*
 * Checks the entry record from the outside: texts are put on disk as entry.json, read back through
 * get_entry_config, and compared with whole records, captured log lines or exact file text.
 * Temporary data folders keep the cases apart. The last test covers entry.json and appearance.json
 * together by killing a forked child while it keeps rewriting them, then parsing what is left.
 */
#include "app/store/entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/store/settings.hpp"
#include "app/testing/deep_json.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

using testing::TempDataDir;

// Goes through the real file instead of calling the parser, so the read, the fallback to defaults
// and the environment step are all part of what is compared.
EntryConfig read_with(const TempDataDir& d, std::string_view text) {
    EXPECT_TRUE(base::write_file_atomic(d.dir() / "entry.json", text));
    return get_entry_config();
}

// The rows show that a record is taken whole or not at all: `bg_dir` 300 does not fit in 8 bits,
// and the valid name beside it is lost too. Unknown keys do no harm, whereas null is not accepted
// as a string.
TEST(EntryConfig, ReadingTable) {
    EntryConfig only_name;
    only_name.name = "みるん";
    struct Case {
        const char* text;
        EntryConfig want;
    } cases[] = {
        {R"({"name":"みるん"})", only_name},
        {R"({"name":"みるん","extra":{"a":1}})", only_name},
        {R"({"name":"みるん","bg_dir":300})", {}},
        {R"({"name":1})", {}},
        {R"({"name":null})", {}},
        {R"({"name":"a","name":"b"})", {}},
        {R"({"name":"a"} x)", {}},
        {R"(["a"])", {}},
        {"not json", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        TempDataDir d;
        EXPECT_EQ(read_with(d, k.text), k.want);
    }
    // A fresh folder without entry.json: the defaults must come back silently, since a missing
    // file is no damage.
    TempDataDir d;
    base::log::Capture cap;
    EXPECT_EQ(get_entry_config(), EntryConfig{});  // no file
    EXPECT_TRUE(cap.lines().empty());
}

TEST(EntryConfig, ADamagedFileGivesTheDefaultsWithOneWarning) {
    auto bad_files = testing::deep_json_shapes();
    // In order: a text cut off inside a string, a leading byte order mark, a repeated key, a wrong
    // type, a byte that is not UTF-8, and a marker for which the loop below makes a folder.
    for (std::string bad : {R"({"name":"みる)", "\xEF\xBB\xBF{\"name\":\"a\"}", R"({"name":"a","name":"b"})",
                            R"({"bg_on":"yes"})", "{\"name\":\"\xff\"}", "<directory>"})
        bad_files.push_back(std::move(bad));
    // The explicit length 13 keeps the NUL after the 12 characters of valid JSON; built from the
    // literal alone, the string would end before it and be a good file.
    bad_files.push_back(std::string("{\"name\":\"a\"}\0", 13));
    // The name alone fills the size limit, so the 11 characters around it push the file over.
    bad_files.push_back("{\"name\":\"" + std::string(kMaxDataFileBytes, 'a') + "\"}");
    for (const auto& bad : bad_files) {
        // Shortened because some of these texts are very large.
        SCOPED_TRACE(bad.substr(0, 40));
        TempDataDir d;
        if (bad == "<directory>")
            std::filesystem::create_directories(d.dir() / "entry.json");
        else
            ASSERT_TRUE(base::write_file_atomic(d.dir() / "entry.json", bad));
        // Opened after the file is set up, so the count covers the read alone.
        base::log::Capture cap;
        EXPECT_EQ(get_entry_config(), EntryConfig{});
        EXPECT_EQ(cap.count("入室前設定の読込に失敗（既定値を使用）"), 1u);
    }
}

TEST(EntryConfig, EnvironmentFillsOnlyEmptyFields) {
    TempDataDir d;
    base::env::set_value("MIRUN_NAME", "env name");
    base::env::set_value("MIRUN_ROOM", " abc234 ");
    // The stored name beats MIRUN_NAME, and the room, absent from the file, takes MIRUN_ROOM with
    // its spaces untouched.
    auto c = read_with(d, R"({"name":"stored"})");
    EXPECT_EQ(c.name, "stored");
    EXPECT_EQ(c.room, " abc234 ");
    // The out-of-range value discards the record, which leaves the name empty for the environment
    // to fill.
    EXPECT_EQ(read_with(d, R"({"bg_dir":300})").name, "env name");
    // The environment belongs to the whole process, so values left set would change the defaults
    // other tests expect.
    base::env::unset_value("MIRUN_NAME");
    base::env::unset_value("MIRUN_ROOM");
}

TEST(EntryConfig, SaveWritesTheExactFileAndCreatesTheFolder) {
    TempDataDir d;
    // Guards the premise: the folder must not exist yet, or the save below would not prove that it
    // gets created.
    ASSERT_FALSE(std::filesystem::exists(d.dir()));
    EntryConfig c;
    c.name = "みるん";
    c.room = "ABC234";
    c.bg_dir = 3;
    save_entry_config(c);
    auto text = base::read_file(d.dir() / "entry.json");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text,
              "{\n  \"name\": \"みるん\",\n  \"title\": \"\",\n  \"room\": \"ABC234\",\n  \"bg_on\": false,\n"
              "  \"bg_c1\": \"#7c6aff\",\n  \"bg_c2\": \"#6affd4\",\n  \"bg_grad\": true,\n  \"bg_dir\": 3\n}");
    EXPECT_EQ(get_entry_config(), c);
    EXPECT_EQ(entry_config_json(EntryConfig{}),
              R"({"name":"","title":"","room":"","bg_on":false,"bg_c1":"#7c6aff","bg_c2":"#6affd4","bg_grad":true,"bg_dir":1})");
    // An extra key read from the file is gone after the next save.
    read_with(d, R"({"name":"x","extra":1})");
    save_entry_config(get_entry_config());
    EXPECT_EQ((**base::read_file(d.dir() / "entry.json")).find("extra"), std::string::npos);
}

// A folder in the file's place is set aside whole; a data folder that cannot be made fails the
// save, logged and answered.
TEST(EntryConfig, AFolderInItsPlaceIsKeptAndAFailedSaveIsReported) {
    TempDataDir d;
    std::filesystem::create_directories(d.dir() / "entry.json" / "inside");
    EXPECT_TRUE(save_entry_config(EntryConfig{}));
    EXPECT_TRUE(std::filesystem::exists(d.dir() / "entry.json.bak" / "inside"));
    // A plain file now stands where the data folder's parent should be, so no folder can be made
    // beneath it and the save has to fail.
    ASSERT_TRUE(base::write_file_atomic(d.root() / "file", "x"));
    base::env::set_value("LOCALAPPDATA", (d.root() / "file").string());
    base::log::Capture cap;
    EXPECT_FALSE(save_entry_config(EntryConfig{}));
    EXPECT_TRUE(cap.contains("入室前設定の保存に失敗"));
}

// A writer killed in the middle of its saves leaves complete files behind.
TEST(DataFiles, KilledWriterNeverLeavesATornFile) {
    TempDataDir d;
    // The child loops without an exit, so it never gets back into the test framework and ends only
    // by the signal.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        EntryConfig c;
        AppearanceValues appearance{.canvas = canvas_size()};
        for (uint32_t i = 0;; ++i) {
            // The length runs from 2000 to 6999 and the letter changes with each round, so
            // successive files differ in size and content.
            c.name = std::string(2000 + i % 5000, 'a' + static_cast<char>(i % 26));
            save_entry_config(c);
            appearance.publish_fps = i % 60 + 1;
            save_appearance(appearance);
        }
    }
    // Kill it only once it has written both files and is busy rewriting them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(std::filesystem::exists(d.dir() / "entry.json") && std::filesystem::exists(d.dir() / "appearance.json")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Gives the child time for many more saves, so that the kill is likely to land inside one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone; only then can the files no longer change under the
    // reads below.
    waitpid(pid, &status, 0);
    auto entry = base::read_file(d.dir() / "entry.json");
    ASSERT_TRUE(entry && *entry);
    auto parsed = parse_entry_config(**entry);
    ASSERT_TRUE(parsed);
    // 2000 is the shortest name the child writes, so a smaller one could not come from a completed
    // save.
    EXPECT_GE(parsed->name.size(), 2000u);
    auto appearance = base::read_file(d.dir() / "appearance.json");
    ASSERT_TRUE(appearance && *appearance);
    EXPECT_TRUE(parse_persisted_settings(**appearance));
}

}  // namespace
}  // namespace mirun::app
