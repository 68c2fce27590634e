/*
 * Checks the opener against a temporary folder tree holding a real script, a non-executable file
 * and a folder, all three named xdg-open. The lookup and spawn tests use that tree directly, while
 * the link test replaces the opener with a recorder so that no desktop program starts.
 */
#include "platform/system/opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace mirun::platform::system {
namespace {

namespace fs = std::filesystem;

// Inside this unnamed namespace the fixture hides the function type of the same name from the
// header.
class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart; leftovers under a
        // reused id are removed first.
        dir = fs::temp_directory_path() / ("mirun-opener-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        for (auto sub : {"a", "b", "plain"}) fs::create_directories(dir / sub);
        // The script writes its arguments one per line to a file beside itself, so a target split
        // into several arguments would show as a shorter first line.
        script(dir / "b" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.out\"\n");
        std::ofstream(dir / "plain" / "xdg-open") << "not executable";
        fs::create_directories(dir / "a" / "xdg-open");  // a folder of that name is no program
    }
    void TearDown() override { fs::remove_all(dir); }
    static void script(const fs::path& p, const std::string& body) {
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(p) << body;
        fs::permissions(p, fs::perms::owner_all);
    }
    fs::path dir;
};

TEST_F(Opener, TheProgramIsFoundOnlyInAbsoluteFoldersAsAnExecutableFile) {
    const auto b = dir / "b" / "xdg-open";
    const std::string a = (dir / "a").string(), plain = (dir / "plain").string(), bdir = (dir / "b").string();
    struct Case { std::string path; std::optional<fs::path> found; };
    const Case cases[] = {
        {bdir, b},
        {a + ":" + plain + ":" + bdir, b},  // a folder and a non-executable file are passed over
        {"::" + bdir, b},                   // empty entries mean the working folder: skipped
        {"", std::nullopt},
        {plain, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_program("xdg-open", c.path), c.found) << c.path;

    // A relative entry would let the working folder choose the program.
    const auto cwd = fs::current_path();
    // From here the relative entry "b" does lead to an executable xdg-open, so a result of nothing
    // proves that the entry was skipped. The working folder belongs to the whole process and is
    // put back afterwards.
    fs::current_path(dir);
    EXPECT_EQ(find_program("xdg-open", "b"), std::nullopt);
    EXPECT_EQ(find_program("b/xdg-open", bdir), std::nullopt);
    fs::current_path(cwd);
}

TEST_F(Opener, TheProgramGetsTheTargetAsOneArgumentWithoutAShell) {
    const auto program = dir / "b" / "xdg-open";
    const std::string target = "http://127.0.0.1:1/a b;$(touch x)'\"";
    ASSERT_TRUE(spawn_detached(program, target));
    std::string line;
    // The script runs on its own time, so its output is polled for up to 250 x 20 ms, or 5 seconds
    // of sleeping.
    for (int i = 0; i < 250 && line.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(program.string() + ".out");
        std::getline(in, line);
    }
    EXPECT_EQ(line, target);
    EXPECT_FALSE(fs::exists(dir / "b" / "x"));
    EXPECT_FALSE(spawn_detached(dir / "missing", target));
}

TEST_F(Opener, OnlyWebAddressesAreOpenedAsLinks) {
    std::vector<std::string> seen;
    set_opener([&](const std::string& t) -> std::expected<void, std::string> {
        seen.push_back(t);
        return {};
    });
    EXPECT_TRUE(open_url("https://127.0.0.1/x"));
    for (const char* refused : {"file:///etc/passwd", "--help"}) {
        const auto r = open_url(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error(), "not a web address");
    }
    ASSERT_TRUE(open_in_file_manager("rel/folder"));
    set_opener({});
    // Two entries, the https address and the folder, show that neither refused string reached the
    // opener.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "https://127.0.0.1/x");
    EXPECT_EQ(fs::path(seen[1]), fs::current_path() / "rel/folder");
}

}  // namespace
}  // namespace mirun::platform::system
