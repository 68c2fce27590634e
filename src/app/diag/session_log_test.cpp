/*
 * Checks the timeline cap, the exact rendered text and what a reset keeps. The SessionLog objects
 * are local, but environment lines and anomaly flags are process-wide, so each test begins with a
 * reset.
 */
#include "app/diag/session_log.hpp"

#include <gtest/gtest.h>

#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"

namespace mirun::app {
namespace {

TEST(SessionLog, TimelineCapAndRender) {
    reset_session_log();
    SessionLog log;
    EXPECT_EQ(render_session_log(log), std::nullopt);
    push_timeline(log, "before start");
    EXPECT_EQ(log.timeline[0].first, 0.0f);
    // With "before start" that makes 2501 pushes. The 501 oldest are dropped, that entry and 0 to
    // 499, which leaves "500" in front.
    for (int i = 0; i < 2500; ++i) push_timeline(log, std::to_string(i));
    ASSERT_EQ(log.timeline.size(), 2000u);
    EXPECT_EQ(log.timeline.front().second, "500");
    EXPECT_EQ(log.timeline.back().second, "2499");

    SessionLog fresh;
    push_timeline(fresh, "x");
    auto text = render_session_log(fresh);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "=== Mirun (アプリ版) セッションログ ===\nルーム: ?\n名前: ?\nセッション時間: 0分\n"
              "参加人数（最大）: 1人\nバージョン: v0.8.5\n送信: このセッションでは送信していない\n\n"
              "[タイムライン]\n+0.0s x");

    start_session_log(fresh, "ABC234", "みるん");
    // Moving the start back 119 seconds stands in for waiting; whole minutes are rounded down, so
    // 1 is shown.
    fresh.start = std::chrono::steady_clock::now() - std::chrono::seconds(119);
    set_session_peers(fresh, 3);
    // Two peers remain, but the maximum stays at the four reached before.
    remove_session_peer(fresh);
    text = render_session_log(fresh);
    EXPECT_NE(text->find("ルーム: ABC234\n名前: みるん\nセッション時間: 1分\n参加人数（最大）: 4人"), std::string::npos) << *text;
    EXPECT_NE(text->find("+0.0s x\n+0.0s セッション開始"), std::string::npos);
}

TEST(SessionLog, EnvLinesKeepTheirPlaceAndResetKeepsOnlyGpu) {
    reset_session_log();
    // This line survives the next reset and so holds the first place; setting it again later
    // replaces its text without moving it behind the other key.
    set_env_info("GPU", "old");
    reset_session_log();
    set_env_info("受信", "hw");
    set_env_info("GPU", "llvmpipe");
    set_env_info("受信", "sw");
    EXPECT_EQ(env_info_lines(), (std::vector<std::string>{"GPU: llvmpipe", "受信: sw"}));
    set_env_info("送信", "x264");
    SessionLog log;
    push_timeline(log, "x");
    EXPECT_EQ(render_session_log(log)->find("このセッションでは送信していない"), std::string::npos);
    hw_anomaly() = true;
    hw_anomaly_sent() = true;
    reset_session_log();
    EXPECT_EQ(env_info_lines(), (std::vector<std::string>{"GPU: llvmpipe"}));
    EXPECT_FALSE(hw_anomaly());
    EXPECT_FALSE(hw_anomaly_sent());
    // Clears the "GPU" line's companions and the flags for whatever test runs next.
    reset_session_log();
}

}  // namespace
}  // namespace mirun::app
