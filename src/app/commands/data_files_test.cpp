// Every data file the program keeps, through its real readers and savers, against the ways a user's
// file or folder goes wrong: nothing the user had is overwritten without a copy, and every save
// that fails says so.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/arrangement/b_presets.hpp"
#include "app/commands/command_table_test_fixture.hpp"
#include "app/layout/layout_memory.hpp"
#include "app/room_bg/selection/room_bg.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "app/store/badge_files.hpp"
#include "app/store/entry.hpp"
#include "app/store/preset_file.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJpeg = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What the user has: its size and first bytes, enough to tell it is the same file (an oversized
// one is sparse, so this never reads it whole).
std::string held(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return "<none>";
    std::ifstream in(p, std::ios::binary);
    std::string head(256, '\0');
    in.read(head.data(), head.size());
    head.resize(size_t(in.gcount()));
    return std::to_string(fs::file_size(p)) + ":" + head;
}

class DataFiles : public CommandTableTest {
protected:
    // One saver of one file: whether it succeeded and what it answered.
    struct Saved {
        bool ok;
        std::string text;
    };
    struct File {
        std::string name;
        // A file the program itself would have written, and the same with one value of the wrong type.
        std::string good;
        std::string wrong_type;
        size_t limit;
        std::function<Saved()> save;
    };

    static Saved of(const std::expected<void, std::string>& r) { return {r.has_value(), r ? "" : r.error()}; }
    // For savers whose failure reaches the log only.
    static Saved by_log(const std::function<void()>& save, std::string_view failure) {
        base::log::Capture logs;
        save();
        return {logs.count(failure) == 0, ""};
    }

    std::vector<File> files() {
        auto& st = *app_.shared;
        // A room with the own layer, so leaving it remembers a layout.
        st.diag.session_log.lock()->room = "ROOM22";
        *st.session.my_user_id.lock() = "me000001";
        *st.capture.own_layer_name.lock() = "camera";
        st.layers.lock()->push_back(default_layer(LayerKind::selected_source, "camera", 0));
        st.layout.layout_host.lock()->restore_seen = {"me000001"};
        return {
            {"appearance.json", R"({"publish_fps": 24, "output_fps": 30})", R"({"publish_fps": 24, "output_fps": "60"})",
             kMaxDataFileBytes, [this] { return reply("set_output_fps", R"({"fps":50})"); }},
            {"b_presets.json", R"([{"name":"mine"}])", R"([{"name":7}])", kMaxPresetFileBytes,
             [this] { return reply("save_b_preset", R"({"name":"new"})"); }},
            {"a_presets.json", R"([{"name":"mine"}])", R"([{"name":7}])", kMaxPresetFileBytes,
             [this] { return reply("save_a_preset", R"({"name":"new"})"); }},
            {"preset_guides.json", fmt::format(R"({{"b:mine":"{}"}})", kJpeg), R"({"b:mine":7})", size_t(256) << 20,
             [this] { return reply("save_b_preset", fmt::format(R"({{"name":"new","image":"{}"}})", kJpeg)); }},
            {"charbadge.json", R"({"show":true,"size":40})", R"({"show":"yes","size":40})", kMaxDataFileBytes,
             [] { return of(save_local_badge(LocalBadge{.show = true})); }},
            {"avatar_image.json", fmt::format(R"({{"img":"{}"}})", kJpeg), R"([7])", 4'000'000 + 64,
             [] { return of(store_avatar_image("data:image/png;base64,AAAA")); }},
            {"entry.json", R"({"name":"Ann","room":"ABC123"})", R"({"name":7,"room":"ABC123"})", kMaxDataFileBytes,
             [] { return of(save_entry_config(EntryConfig{.name = "Bo"})); }},
            {"roombg.json", fmt::format(R"({{"cropped":"{}","remember":true}})", kJpeg),
             R"({"cropped":7,"remember":true})", size_t(64) << 20,
             [&st] {
                 *st.room_bg.remembered_room_bg.lock() = RememberedRoomBg{.cropped = std::string(kJpeg), .remember = true};
                 return by_log([&st] { room_bg::save_remembered_room_bg(st); }, "共有背景の保存に失敗");
             }},
            {"layout-ROOM22.json", R"({"order":["aa"],"people":{"aa":{"nx":0.5}},"room":{},"v":2})",
             R"({"order":["aa"],"people":{"aa":{"nx":0.5}},"room":{},"v":"2"})", size_t(4) << 20, [&st] {
                 return by_log([&st] { layout::remember_room_layout(st); }, "ルームのレイアウト記憶の保存に失敗");
             }},
        };
    }

    Saved reply(std::string_view command, std::string_view args) {
        auto r = invoke(command, args);
        return {r.ok, r.text};
    }
};

TEST_F(DataFiles, NothingTheUserHadIsOverwrittenWithoutACopyAndEveryFailedSaveIsReported) {
    enum class Fault { not_utf8, over_limit, wrong_type, read_only_folder, symlink };
    const std::pair<Fault, const char*> faults[] = {{Fault::not_utf8, "a byte that is not UTF-8"},
                                                    {Fault::over_limit, "over the size limit"},
                                                    {Fault::wrong_type, "one value of the wrong type"},
                                                    {Fault::read_only_folder, "a data folder that cannot be written"},
                                                    {Fault::symlink, "a symbolic link to a synced file"}};
    const fs::path dir = data_.dir();
    const fs::path synced = data_.root() / "synced";
    for (const auto& f : files()) {
        for (const auto& [fault, what] : faults) {
            SCOPED_TRACE(f.name + ", " + what);
            fs::remove_all(dir);
            fs::remove_all(synced);
            fs::create_directories(dir);
            base::env::set_value("LOCALAPPDATA", data_.root().string());
            const fs::path path = dir / f.name;
            fs::path bak = path;
            bak += ".bak";
            switch (fault) {
                case Fault::not_utf8: {
                    std::string text = f.good;
                    text.insert(text.find('"') + 1, "\xff");
                    ASSERT_TRUE(base::write_file_atomic(path, text));
                    break;
                }
                case Fault::over_limit:
                    ASSERT_TRUE(base::write_file_atomic(path, f.good));
                    fs::resize_file(path, f.limit + 1);
                    break;
                case Fault::wrong_type: ASSERT_TRUE(base::write_file_atomic(path, f.wrong_type)); break;
                case Fault::read_only_folder: {
                    // Running as root, permission bits do not stop a write; a data folder whose
                    // parent is a regular file cannot be created or written by anyone.
                    const fs::path blocker = data_.root() / "not-a-folder";
                    ASSERT_TRUE(base::write_file_atomic(blocker, "x"));
                    base::env::set_value("LOCALAPPDATA", blocker.string());
                    break;
                }
                case Fault::symlink:
                    fs::create_directories(synced);
                    ASSERT_TRUE(base::write_file_atomic(synced / f.name, f.good));
                    fs::create_symlink(synced / f.name, path);
                    break;
            }
            const std::string before = fault == Fault::symlink ? "" : held(path);
            const Saved saved = f.save();
            switch (fault) {
                case Fault::read_only_folder:
                    EXPECT_FALSE(saved.ok);
                    if (!saved.text.empty()) EXPECT_NE(saved.text.find("保存に失敗"), std::string::npos) << saved.text;
                    break;
                case Fault::symlink:
                    EXPECT_TRUE(saved.ok) << saved.text;
                    EXPECT_TRUE(fs::is_symlink(path));
                    EXPECT_NE(bytes_of(synced / f.name), f.good);  // the link's target has the new text
                    EXPECT_FALSE(fs::exists(bak));
                    EXPECT_TRUE(fs::is_empty(synced) || std::distance(fs::directory_iterator(synced), {}) == 1);
                    break;
                default:
                    EXPECT_TRUE(saved.ok) << saved.text;
                    EXPECT_EQ(held(bak), before);
                    EXPECT_NE(held(path), before);
            }
        }
    }
}

// A data file that is a symbolic link is written through only to a regular file; what was there
// and could not be used is copied beside the link, never moved. Any other target (a pipe, a
// device, a folder, nothing, a loop) fails the save with its reason, and nothing is touched.
TEST_F(DataFiles, ALinkIsWrittenThroughOnlyToARegularFileAndNothingElseIsMoved) {
    const fs::path dir = data_.dir();
    const fs::path elsewhere = data_.root() / "elsewhere";
    const fs::path path = dir / "b_presets.json";
    const fs::path target = elsewhere / "target";
    const fs::path bak = dir / "b_presets.json.bak";
    const std::string torn = R"([{"name":"kept","settings":{"template":)";
    // Every entry of a folder with its kind and what it holds, to tell that nothing changed.
    auto listing = [](const fs::path& d) {
        std::vector<std::string> rows;
        for (const auto& e : fs::directory_iterator(d)) {
            const auto st = e.symlink_status();
            std::string row = e.path().filename().string() + " ";
            struct stat raw {};
            ::lstat(e.path().c_str(), &raw);
            if (fs::is_symlink(st)) row += "-> " + fs::read_symlink(e.path()).string();
            else if (fs::is_regular_file(st)) row += held(e.path());
            else if (fs::is_directory(st)) row += "folder of " + std::to_string(std::distance(fs::directory_iterator(e.path()), {}));
            else if (fs::is_fifo(st)) row += "fifo";
            else if (fs::is_character_file(st)) row += fmt::format("char {}:{}", major(raw.st_rdev), minor(raw.st_rdev));
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return fmt::format("{}", fmt::join(rows, "\n"));
    };
    enum class Outcome { written, written_kept, refused };
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: this machine cannot make it
        Outcome outcome;
        const char* reason = "";
    };
    const Case cases[] = {
        {"a regular file it can use",
         [&] { return base::write_file_atomic(target, R"([{"name":"mine"}])").has_value(); }, Outcome::written},
        {"a torn regular file", [&] { return base::write_file_atomic(target, torn).has_value(); }, Outcome::written_kept},
        {"a regular file over the limit",
         [&] {
             if (!base::write_file_atomic(target, "[]")) return false;
             fs::resize_file(target, kMaxPresetFileBytes + 1);
             return true;
         },
         Outcome::written_kept},
        {"a pipe", [&] { return ::mkfifo(target.c_str(), 0600) == 0; }, Outcome::refused, "not a regular file"},
        // The same node as the system's zero device, made in the test's own folder.
        {"a character device", [&] { return ::mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
         Outcome::refused, "not a regular file"},
        {"a folder", [&] { return fs::create_directories(target / "inside"); }, Outcome::refused, "not a regular file"},
        {"nothing", [] { return true; }, Outcome::refused, "No such file or directory"},
        {"a link back to the file",
         [&] {
             fs::create_symlink(path, target);
             return true;
         },
         Outcome::refused, "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::remove_all(elsewhere);
        fs::create_directories(dir);
        fs::create_directories(elsewhere);
        if (!c.make()) {
            ADD_FAILURE() << "cannot make " << c.what << ": " << std::strerror(errno);
            continue;
        }
        fs::create_symlink(target, path);
        const std::string before = listing(elsewhere);
        const std::string kept = held(target);
        const auto r = invoke("save_b_preset", R"({"name":"new"})");
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path), target);
        if (c.outcome == Outcome::refused) {
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.text.starts_with("B プリセットの保存に失敗")) << r.text;
            EXPECT_NE(r.text.find(c.reason), std::string::npos) << r.text;
            EXPECT_EQ(listing(elsewhere), before);
            EXPECT_EQ(listing(dir), "b_presets.json -> " + target.string());
            continue;
        }
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_NE(bytes_of(target).find(R"("new")"), std::string::npos);
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
        if (c.outcome == Outcome::written_kept) {
            EXPECT_EQ(held(bak), kept);
            EXPECT_FALSE(fs::is_symlink(bak));
        } else {
            EXPECT_FALSE(fs::exists(bak));
        }
    }
}

// A value of the wrong type costs that value: the other settings of appearance.json still come
// back, and the file as it was is kept before the first save replaces it.
TEST_F(DataFiles, AWrongTypedValueInTheAppearanceFileCostsThatValueOnly) {
    const fs::path path = data_.dir() / "appearance.json";
    const std::string text = R"({"publish_fps": 24, "output_fps": "60", "canvas_bg": "#102030", "b": {"template": "circle"}})";
    ASSERT_TRUE(base::write_file_atomic(path, text));
    base::log::Capture logs;
    auto saved = load_appearance();
    ASSERT_TRUE(saved);
    EXPECT_EQ(logs.count("見た目設定の読込に失敗（既定値を使用）"), 1u);
    EXPECT_EQ(saved->publish_fps, 24u);
    EXPECT_FALSE(saved->output_fps);
    EXPECT_EQ(saved->canvas_bg, "#102030");
    EXPECT_EQ(saved->b.template_name, "circle");
    apply_saved_settings(*app_.shared, *saved);
    ASSERT_TRUE(invoke("set_publish_bitrate", R"({"kbps":3000})").ok);
    EXPECT_EQ(bytes_of(data_.dir() / "appearance.json.bak"), text);
    const auto back = parse_persisted_settings(bytes_of(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->publish_fps, 24u);
    EXPECT_EQ(back->output_fps, 30u);
    EXPECT_EQ(back->canvas_bg, "#102030");
    // Not JSON at all: every setting at its default, the file kept the same way.
    ASSERT_TRUE(base::write_file_atomic(path, "{\"publish_fps\": 24,"));
    EXPECT_FALSE(load_appearance());
}

// Every command that keeps a setting answers a save that fails with its reason (the value still
// holds for this run), and succeeds once the file can be written.
TEST_F(DataFiles, EveryCommandThatSavesAnswersAFailedSave) {
    struct Case {
        const char* what;
        const char* command;
        std::string args;
        std::function<void(SharedState&)> arrange = [](SharedState&) {};
    };
    auto host = [](SharedState& st) {
        *st.session.my_user_id.lock() = "me000001";
        st.layout.layout_host.lock()->host_id = "me000001";
    };
    auto mode_b = [](SharedState& st) { st.layout.mode_b.store(true); };
    auto preset = [this](const char* file) {
        return [this, file](SharedState&) { ASSERT_TRUE(base::write_file_atomic(data_.dir() / file, R"([{"name":"mine"}])")); };
    };
    const Case cases[] = {
        {"virtual camera", "set_virtual_camera", R"({"on":false})"},
        {"arrange mode", "set_arrange_mode", R"({"mode":"self"})", host},
        {"template A", "apply_template", R"({"name":"circle"})"},
        {"template B", "apply_template", R"({"name":"circle"})", mode_b},
        {"reset layout", "reset_layout", "{}"},
        {"shape A", "set_global_shape", R"({"shape":"circle"})"},
        {"shape B", "set_global_shape", R"({"shape":"circle"})", mode_b},
        {"border A", "set_global_border", R"({"width":4})"},
        {"border B", "set_global_border", R"({"width":4})", mode_b},
        {"appearance A", "set_appearance", R"({"circleSize":0.3,"circleGap":0.1,"shape":"circle"})"},
        {"show self", "set_show_self", R"({"visible":true})", mode_b},
        {"copy A to B", "copy_a_main_to_b", "{}", mode_b},
        {"B while sharing shows self", "set_mode", R"({"modeB":true})",
         [](SharedState& st) {
             base::env::set_value("MIRUN_GAMESHARE_AB", "1");
             st.capture.share_on.store(true);
         }},
        {"A preset", "apply_a_preset", R"({"name":"mine"})", preset("a_presets.json")},
        {"B preset", "apply_b_preset", R"({"name":"mine"})", preset("b_presets.json")},
        {"character badge", "set_char_badge", R"({"show":true,"size":40,"offX":0,"offY":0,"border":2})"},
        {"avatar picture", "save_avatar_image", R"({"dataUrl":"data:image/png;base64,AAAA"})"},
    };
    // Running as root, permission bits do not stop a write: the files these commands write lead
    // into a folder whose parent is a regular file, which nobody can create or write.
    const fs::path blocker = data_.root() / "not-a-folder";
    ASSERT_TRUE(base::write_file_atomic(blocker, "x"));
    const char* written[] = {"appearance.json", "charbadge.json", "avatar_image.json"};
    for (const auto& c : cases) {
        for (const bool writable : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (writable ? ", writable" : ", unwritable"));
            fs::remove_all(data_.dir());
            fs::create_directories(data_.dir());
            if (!writable)
                for (const char* name : written) fs::create_symlink(blocker / name, data_.dir() / name);
            app_.shared = SharedState::create();
            c.arrange(*app_.shared);
            const auto r = invoke(c.command, c.args);
            base::env::unset_value("MIRUN_GAMESHARE_AB");
            if (writable) {
                EXPECT_TRUE(r.ok) << r.text;
            } else {
                EXPECT_FALSE(r.ok);
                EXPECT_NE(r.text.find("保存に失敗"), std::string::npos) << r.text;
            }
        }
    }
}

}  // namespace
}  // namespace mirun::app::commands
