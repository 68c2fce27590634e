// The window's bridge with a page of the test's own, on an X server of the test's own: a call
// carrying a 4096 × 4096 picture in Base64 reaches a command whose limit allows it, while an
// ordinary command refuses the same body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/shell/shell.hpp"
#include "platform/system/test_x_server.hpp"

namespace mirun::platform::shell {
namespace {

constexpr std::size_t kPayload = (4096u * 4096u * 4u + 2u) / 3u * 4u;  // about 89.5 million characters

// Sends the payload to both commands and reports what each answered.
constexpr const char* kPage = R"(<!doctype html><script>
const post = (cmd, args) => window.webkit.messageHandlers.bridge.postMessage({ cmd, args })
  .then((r) => 'ok ' + r, (e) => 'error ' + (e && e.message !== undefined ? e.message : e));
(async () => {
  const rgbaB64 = 'A'.repeat(PAYLOAD);
  const picture = await post('picture', { rgbaB64, width: 4096, height: 4096 });
  const ordinary = await post('ordinary', { rgbaB64, width: 4096, height: 4096 });
  await post('done', { picture, ordinary });
})();
</script>)";

TEST(WebKitBridge, ACommandWithItsOwnLimitTakesTheLargestPicture) {
    auto display = system::testing::TestXServer::display();
    ASSERT_TRUE(display) << display.error();
    std::string page = kPage;
    page.replace(page.find("PAYLOAD"), 7, std::to_string(kPayload));

    std::mutex mu;
    std::string report;
    std::atomic<std::size_t> picture_bytes{0};
    Shell* running = nullptr;
    ShellConfig config;
    config.pages = [&page](std::string_view path) -> std::optional<PageBody> {
        if (path == "index.html") return PageBody{page, "text/html; charset=utf-8"};
        return std::nullopt;
    };
    config.body_limit = [](std::string_view name) {
        return name == "picture" ? kPayload + (64u << 10) : kMaxCommandBodyBytes;
    };
    config.commands = [&](std::string_view name, std::string_view args, Responder respond) {
        if (name == "picture" || name == "ordinary") {
            if (name == "picture") picture_bytes = args.size();
            respond(CommandReply::result("\"taken\""));
            return true;
        }
        if (name == "done") {
            {
                std::lock_guard lock(mu);
                report = std::string(args);
            }
            respond(CommandReply::result("null"));
            running->request_close();
            return true;
        }
        return false;
    };
    auto shell = make_webkit_shell(std::move(config));
    running = shell.get();
    std::atomic<bool> finished{false};
    // A page that never reports still ends the test.
    std::thread watchdog([&] {
        for (int i = 0; i < 1800 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) running->request_close();
    });
    auto ran = shell->run();
    finished = true;
    watchdog.join();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    std::lock_guard lock(mu);
    EXPECT_EQ(report, R"({"picture":"ok \"taken\"","ordinary":"error request body too large"})");
    EXPECT_GT(picture_bytes.load(), kPayload);
}

}  // namespace
}  // namespace mirun::platform::shell
