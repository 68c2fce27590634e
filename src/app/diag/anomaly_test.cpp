#include "app/diag/anomaly.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/diag/environment.hpp"
#include "app/diag/session_log.hpp"
#include "app/testing/background_threads.hpp"
#include "app/testing/http_listener.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

TEST(Uploads, HwDebugReportSwitchesAndWebhookContent) {
    reset_session_log();
    keep_only_env_info("");  // the GPU line an earlier test in this process may have left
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

// Reports whose texts differ every time (a layer name, a count) still stop after a few dozen a
// session, and the next session reports afresh.
TEST(Uploads, ASessionSendsABoundedNumberOfDistinctReports) {
    testing::HttpListener webhook;
    base::env::set_value("MIRUN_HW_DEBUG", "0");
    base::env::set_value("MIRUN_DISCORD_WEBHOOK", webhook.base_url() + "/hook");
    forget_reported_anomalies();
    const size_t threads = testing::unnamed_thread_count();
    for (int i = 0; i < 100; ++i) report_hw_anomaly(fmt::format("🚨 fallback (layer: peer {})", i));
    report_hw_anomaly("🚨 fallback (layer: peer 0)");
    // Counted once every report has gone, as one still on its way would pass for the next
    // session's; a report's thread counts once it runs, which the first wait leaves time for.
    webhook.wait_for(101, std::chrono::seconds(3));
    testing::wait_for_unnamed_threads(threads);
    const size_t sent = webhook.wait_for(101, std::chrono::seconds(0)).size();
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 50u);
    forget_reported_anomalies();
    report_hw_anomaly("🚨 fallback (layer: peer 0)");
    EXPECT_EQ(webhook.wait_for(sent + 1).size(), sent + 1) << "a new session reports again";
    forget_reported_anomalies();
    testing::wait_for_unnamed_threads(threads);
    for (const char* v : {"MIRUN_HW_DEBUG", "MIRUN_DISCORD_WEBHOOK"}) base::env::unset_value(v);
}

// An encoder reopened at each pipeline start fails with the same text but a new context address.
TEST(Uploads, TheSameFallbackWithAnotherCodecAddressIsReportedOnce) {
    testing::HttpListener webhook;
    base::env::set_value("MIRUN_HW_DEBUG", "0");
    base::env::set_value("MIRUN_DISCORD_WEBHOOK", webhook.base_url() + "/hook");
    forget_reported_anomalies();
    const size_t threads = testing::unnamed_thread_count();
    report_hw_anomaly("🚨 HW エンコーダ全滅 [h264_nvenc @ 0x7fa658002b80] Cannot load libcuda.so.1");
    ASSERT_EQ(webhook.wait_for(1).size(), 1u);
    report_hw_anomaly("🚨 HW エンコーダ全滅 [h264_nvenc @ 0x7fa65002b0c0] Cannot load libcuda.so.1");
    EXPECT_EQ(webhook.wait_for(2, std::chrono::seconds(1)).size(), 1u);
    report_hw_anomaly("🚨 HW エンコーダ全滅 [h264_qsv @ 0x7fa65002b0c0] Cannot load libcuda.so.1");
    EXPECT_EQ(webhook.wait_for(2).size(), 2u) << "another codec is another report";
    forget_reported_anomalies();
    testing::wait_for_unnamed_threads(threads);
    for (const char* v : {"MIRUN_HW_DEBUG", "MIRUN_DISCORD_WEBHOOK"}) base::env::unset_value(v);
}

}  // namespace
}  // namespace mirun::app
