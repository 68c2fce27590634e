#include "app/diag/betalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/http_listener.hpp"
#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

TEST(SessionLog, TimelineCapAndRender) {
    reset_session_log();
    SessionLog log;
    EXPECT_EQ(render_session_log(log), std::nullopt);
    push_timeline_str(log, "before start");
    EXPECT_EQ(log.timeline[0].first, 0.0f);
    for (int i = 0; i < 2500; ++i) push_timeline(log, std::to_string(i));
    ASSERT_EQ(log.timeline.size(), 2000u);
    EXPECT_EQ(log.timeline.front().second, "500");
    EXPECT_EQ(log.timeline.back().second, "2499");

    SessionLog fresh;
    push_timeline_str(fresh, "x");
    auto text = render_session_log(fresh);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "=== Mirun (アプリ版) セッションログ ===\nルーム: ?\n名前: ?\nセッション時間: 0分\n"
              "参加人数（最大）: 1人\nバージョン: v0.8.5\n送信: このセッションでは送信していない\n\n"
              "[タイムライン]\n+0.0s x");

    start_session_log(fresh, "ABC234", "みるん");
    fresh.start = std::chrono::steady_clock::now() - std::chrono::seconds(119);
    set_session_peers(fresh, 3);
    remove_session_peer(fresh);
    text = render_session_log(fresh);
    EXPECT_NE(text->find("ルーム: ABC234\n名前: みるん\nセッション時間: 1分\n参加人数（最大）: 4人"), std::string::npos) << *text;
    EXPECT_NE(text->find("+0.0s x\n+0.0s セッション開始"), std::string::npos);
}

TEST(SessionLog, EnvLinesKeepTheirPlaceAndResetKeepsOnlyGpu) {
    reset_session_log();
    set_env_info("GPU", "old");
    reset_session_log();
    set_env_info("受信", "hw");
    set_env_info("GPU", "llvmpipe");
    set_env_info("受信", "sw");
    EXPECT_EQ(env_info_lines(), (std::vector<std::string>{"GPU: llvmpipe", "受信: sw"}));
    set_env_info("送信", "x264");
    SessionLog log;
    push_timeline_str(log, "x");
    EXPECT_EQ(render_session_log(log)->find("このセッションでは送信していない"), std::string::npos);
    hw_anomaly() = true;
    hw_anomaly_sent() = true;
    reset_session_log();
    EXPECT_EQ(env_info_lines(), (std::vector<std::string>{"GPU: llvmpipe"}));
    EXPECT_FALSE(hw_anomaly());
    EXPECT_FALSE(hw_anomaly_sent());
    reset_session_log();
}

TEST(Uploads, SessionLogPostAndStatusLogging) {
    testing::HttpListener listener(500);
    base::log::Capture cap;
    send_session_log(listener.base_url() + "//", "ABC234", "text");
    auto reqs = listener.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/beta-log");
    EXPECT_EQ(reqs[0].body, R"({"log":"text","room":"ABC234"})");
    EXPECT_TRUE(cap.contains("beta-log 送信完了 status=500"));
    send_session_log("http://127.0.0.1:1", "r", "t");
    EXPECT_TRUE(cap.contains("beta-log 送信失敗"));
}

TEST(Uploads, HwDebugReportSwitchesAndWebhookContent) {
    reset_session_log();
    testing::HttpListener service, webhook;
    base::env::set_value("MIRUN_SIGNAL_BASE", service.base_url());
    base::env::set_value("MIRUN_HW_DEBUG", "0");
    std::string hook = webhook.base_url() + "/api/webhooks/123/secret-token";
    base::env::set_value("MIRUN_DISCORD_WEBHOOK", hook);
    std::string message;
    for (int i = 0; i < 2000; ++i) message += "あ";
    base::log::Capture cap;
    send_hw_debug_report(message + " see " + hook);
    EXPECT_TRUE(hw_anomaly());
    auto hooks = webhook.wait_for(1);
    ASSERT_EQ(hooks.size(), 1u);
    std::string content = nlohmann::json::parse(hooks[0].body)["content"];
    const std::string header = "=== Mirun (アプリ版 v0.8.5) HW デバッグ自動報告 ===\n";
    EXPECT_TRUE(content.starts_with("```\n" + header));
    EXPECT_TRUE(content.ends_with("あ\n```"));
    // 1800 code points between the fences: the header's own, then the first message characters.
    size_t header_cp = 0;
    for (unsigned char ch : header) header_cp += (ch & 0xC0) != 0x80;
    size_t body_cp = 0;
    for (unsigned char ch : content.substr(4, content.size() - 8)) body_cp += (ch & 0xC0) != 0x80;
    EXPECT_EQ(body_cp, 1800u);
    EXPECT_TRUE(service.wait_for(1, std::chrono::seconds(1)).empty());
    for (auto& l : cap.lines()) EXPECT_EQ(l.message.find("secret-token"), std::string::npos) << l.message;

    base::env::set_value("MIRUN_HW_DEBUG", " 0");
    base::env::set_value("MIRUN_DISCORD_WEBHOOK", "");
    send_hw_debug_report("short " + hook);
    auto reqs = service.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    std::string log = nlohmann::json::parse(reqs[0].body)["log"];
    EXPECT_EQ(log, header + "short " + webhook.base_url() + "/api/webhooks/123/[redacted]");
    EXPECT_EQ(webhook.wait_for(2, std::chrono::seconds(1)).size(), 1u);
    for (const char* v : {"MIRUN_SIGNAL_BASE", "MIRUN_HW_DEBUG", "MIRUN_DISCORD_WEBHOOK"}) base::env::unset_value(v);
    reset_session_log();
}

TEST(Uploads, CredentialsAreRedacted) {
    EXPECT_EQ(redact_secrets("turn://user:pass@host:3478/x and https://a@b.c"),
              "turn://[redacted]@host:3478/x and https://[redacted]@b.c");
    EXPECT_EQ(redact_secrets("http://127.0.0.1:47800/beta-log"), "http://127.0.0.1:47800/beta-log");
    set_env_info("送信", "via https://u:p@relay/");
    EXPECT_EQ(env_info_lines().back(), "送信: via https://[redacted]@relay/");
    reset_session_log();
}

}  // namespace
}  // namespace mirun::app
