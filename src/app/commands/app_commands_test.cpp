// The application commands: the update check against a service, outside links through the system's
// opener, and the session-log upload.
#include "app/commands/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/state/state.hpp"
#include "app/testing/http_listener.hpp"
#include "base/env_test_support.hpp"
#include "platform/system/opener.hpp"

namespace mirun::app::commands {
namespace {

// A row's `latest` is the text newer_version must return, or nullopt when the body is refused or
// names nothing newer. Against the running 0.8.5, "0.8.10" wins because 10 > 5 as numbers, while
// as text it would sort before "0.8.5". White space is trimmed from the result, but a leading "v"
// or "+" stays in it.
TEST(UpdateCheck, NumbersAreComparedNotText) {
    struct Case {
        const char* body;
        std::optional<std::string> latest;
    } cases[] = {
        {R"({"latest":"0.8.5"})", std::nullopt},
        {R"({"latest":"0.8.10"})", "0.8.10"},
        {R"({"latest":"v0.9.0"})", "v0.9.0"},
        {R"({"latest":"  1.0.0 "})", "1.0.0"},
        {R"({"latest":"+1.+0.0"})", "+1.+0.0"},
        {R"({"latest":"0.9"})", std::nullopt},
        {R"({"latest":"1.0.0-beta"})", std::nullopt},
        {R"({"latest":"0.8.4"})", std::nullopt},
        {R"({"latest":"99999999999.0.0"})", std::nullopt},
        {R"({"latest":1})", std::nullopt},
        {R"(["1.0.0"])", std::nullopt},
        {"not json", std::nullopt},
    };
    // Streaming the body into the message tells which row failed, since all rows share this one
    // line.
    for (const auto& c : cases) EXPECT_EQ(newer_version(c.body), c.latest) << c.body;
}

// Whatever the look-up throws, the page still gets its answer: no newer version.
TEST(UpdateCheck, ALookUpThatThrowsAnswersNull) {
    EXPECT_EQ(update_check_answer([]() -> std::optional<std::string> { throw std::runtime_error("bad reply"); }), "null");
    // An int is thrown here because it does not derive from std::exception, so a handler for that
    // type alone would let it through.
    EXPECT_EQ(update_check_answer([]() -> std::optional<std::string> { throw 7; }), "null");
    EXPECT_EQ(update_check_answer([] { return std::optional<std::string>("0.9.1"); }),
              R"({"latest":"0.9.1","current":"0.8.5"})");
    EXPECT_EQ(update_check_answer([] { return std::optional<std::string>(); }), "null");
}

class AppCommands : public ::testing::Test {
protected:
    AppCommands() { app_.shared = SharedState::create(); }
    // Turns the reply callback into a return value. got.get() blocks until the command answers, on
    // whichever thread that happens, so a command that never replies hangs the test.
    platform::shell::CommandReply invoke(std::string_view name, std::string_view args = "") {
        std::promise<platform::shell::CommandReply> answer;
        auto got = answer.get_future();
        invoke_handler(app_, command_table(), name, args, [&](auto r) { answer.set_value(std::move(r)); });
        return got.get();
    }
    AppState app_;
};

TEST_F(AppCommands, UpdateCheckAsksTheServiceOnceAndNeverFails) {
    testing::HttpListener service(200, R"({"latest":"0.9.1"})");
    // The extra "//" is there for the path check below: joined as it stands, the request would not
    // arrive as plain "/version".
    base::env::set_value("MIRUN_SIGNAL_BASE", service.base_url() + "//");
    auto r = invoke("check_update");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, R"({"latest":"0.9.1","current":"0.8.5"})");
    const auto requests = service.wait_for(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/version") << "one request, trailing slashes of the base dropped";

    // Nothing is expected to listen on port 1, so the connection fails. The command must still
    // reply with ok and "null", not with an error.
    base::env::set_value("MIRUN_SIGNAL_BASE", "http://127.0.0.1:1");
    r = invoke("check_update");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    base::env::unset_value("MIRUN_SIGNAL_BASE");
}

// A service that takes the connection and never answers: the check gives up at its 6 s bound.
TEST_F(AppCommands, UpdateCheckGivesUpOnASilentServiceAtItsBound) {
    testing::SilentListener service;
    base::env::set_value("MIRUN_SIGNAL_BASE", service.base_url());
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = invoke("check_update");
    const auto took = std::chrono::steady_clock::now() - t0;
    base::env::unset_value("MIRUN_SIGNAL_BASE");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    // The lower limit shows that the check really waited on the silent service; a refused
    // connection would also give "null", but at once.
    EXPECT_GE(took, std::chrono::milliseconds(5500));
    EXPECT_LT(took, std::chrono::seconds(20));  // liveness only
}

TEST_F(AppCommands, OutsideLinksGoToTheSystemsOpener) {
    std::vector<std::string> opened;
    std::optional<std::string> failure;
    platform::system::set_opener([&](const std::string& target) -> std::expected<void, std::string> {
        if (failure) return std::unexpected(*failure);
        opened.push_back(target);
        return {};
    });
    EXPECT_EQ(invoke("open_booth").text, "null");
    EXPECT_EQ(invoke("open_discord").text, "null");
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:47800/booth?src=update", "http://127.0.0.1:47800/discord"}));

    failure = "xdg-open not found";
    const auto r = invoke("open_discord");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "ブラウザを開けませんでした: xdg-open not found");
    // The opener refers to locals of this test, so it has to be taken out before they go out of
    // scope.
    platform::system::set_opener({});
}

TEST_F(AppCommands, TheSessionLogIsOnlySentFromARoom) {
    // The fixture's state is freshly created and has joined no room, which is enough for the
    // command to refuse.
    const auto r = invoke("send_beta_log");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "送信するログがありません（未入室）");
}

}  // namespace
}  // namespace mirun::app::commands
