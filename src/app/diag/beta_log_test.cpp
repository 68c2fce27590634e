#include "app/diag/beta_log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/diag/anomaly.hpp"
#include "app/diag/crash.hpp"
#include "app/diag/log_upload.hpp"
#include "app/testing/background_threads.hpp"
#include "app/testing/http_listener.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

struct UploadTest : ::testing::Test {
    testing::HttpListener service{500};
    base::Locked<SessionLog> log;
    size_t threads_at_start = 0;
    void SetUp() override {
        threads_at_start = testing::unnamed_thread_count();
        base::env::set_value("MIRUN_SIGNAL_BASE", service.base_url() + "//");
        reset_session_log();
    }
    void TearDown() override {
        testing::wait_for_unnamed_threads(threads_at_start);
        for (const char* v : {"MIRUN_SIGNAL_BASE", "MIRUN_DISCORD_WEBHOOK"}) base::env::unset_value(v);
        uploads_declined().store(false);
        reset_session_log();
    }
};

TEST_F(UploadTest, SendLogCarriesTheReportBeforeTheTimelineAndNoWebhookUrl) {
    EXPECT_EQ(send_beta_log(log), std::unexpected(std::string("送信するログがありません（未入室）")));
    const std::string hook = "https://discord.example/api/webhooks/1/tok-123";
    base::env::set_value("MIRUN_DISCORD_WEBHOOK", hook);
    {
        auto l = log.lock();
        start_session_log(*l, "ROOM42", "me");
        push_timeline(*l, "pasted " + hook);
    }
    base::log::Capture cap;
    ASSERT_TRUE(send_beta_log(log));
    auto reqs = service.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/beta-log");
    auto body = nlohmann::ordered_json::parse(reqs[0].body);
    EXPECT_EQ(body.begin().key(), "log");
    EXPECT_EQ(body["room"], "ROOM42");
    const std::string text = body["log"];
    auto report = text.find("\n[診断 v1]\n");
    auto timeline = text.find("\n\n[タイムライン]");
    ASSERT_NE(report, std::string::npos);
    EXPECT_LT(report, timeline);
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    for (int i = 0; i < 200 && !cap.contains("beta-log 送信完了"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(cap.contains("beta-log 送信完了 status=500"));
    for (auto& l : cap.lines()) EXPECT_EQ(l.message.find("tok-123"), std::string::npos) << l.message;
}

TEST_F(UploadTest, AnomalyLogOncePerSessionWithTheReport) {
    push_timeline(*log.lock(), "x");
    hw_anomaly().store(true);
    send_hw_anomaly_log(log, true);
    send_hw_anomaly_log(log, true);
    auto reqs = service.wait_for(2, std::chrono::seconds(2));
    ASSERT_EQ(reqs.size(), 1u);
    const std::string text = nlohmann::json::parse(reqs[0].body)["log"];
    EXPECT_TRUE(text.starts_with("【HW異常検知・セッションログ自動送信】\n=== Mirun (アプリ版) セッションログ ==="));
    EXPECT_NE(text.find("[診断 v1]"), std::string::npos);
}

TEST_F(UploadTest, LeaveAndCloseTogetherSendOnce) {
    push_timeline(*log.lock(), "x");
    hw_anomaly().store(true);
    std::thread leave([&] { send_hw_anomaly_log(log, false); });
    send_hw_anomaly_log(log, true);
    leave.join();
    EXPECT_EQ(service.wait_for(2, std::chrono::seconds(3)).size(), 1u);
}

// After a "no" neither the anomaly log, nor a fallback report, nor its webhook copy goes out; the
// user asking to send the log later sends it and ends the "no".
TEST_F(UploadTest, NothingLeavesAfterTheUserDeclines) {
    testing::HttpListener webhook;
    base::env::set_value("MIRUN_DISCORD_WEBHOOK", webhook.base_url() + "/hook");
    start_session_log(*log.lock(), "ROOM42", "me");
    push_timeline(*log.lock(), "x");
    report_hw_anomaly("🚨 before");
    ASSERT_EQ(service.wait_for(1).size(), 1u);
    ASSERT_EQ(webhook.wait_for(1).size(), 1u);  // its copy goes after the upload, on the same thread
    decline_log_uploads();
    report_hw_anomaly("🚨 after");
    send_hw_debug_report("💥 panic: after");
    send_hw_anomaly_log(log, true);
    EXPECT_EQ(service.wait_for(2, std::chrono::seconds(2)).size(), 1u);
    EXPECT_EQ(webhook.wait_for(2, std::chrono::seconds(1)).size(), 1u);
    ASSERT_TRUE(send_beta_log(log));
    auto reqs = service.wait_for(2);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["room"], "ROOM42");
    EXPECT_FALSE(uploads_declined());
}

// A service that takes the connection and never answers costs the sender its 10 s, no more.
TEST(UploadLimits, ASilentServiceEndsAtTheTimeLimit) {
    testing::SilentListener service;
    base::log::Capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    send_session_log(service.base_url(), "R", "log");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(cap.contains("beta-log 送信失敗"));
}

TEST_F(UploadTest, EachDistinctFallbackReportGoesOncePerSession) {
    report_hw_anomaly("🚨 a");
    report_hw_anomaly("🚨 a");
    report_hw_anomaly("🚨 b");
    EXPECT_EQ(service.wait_for(3, std::chrono::seconds(3)).size(), 2u);
    reset_session_log();
    report_hw_anomaly("🚨 a");
    EXPECT_EQ(service.wait_for(3).size(), 3u);
}

}  // namespace
}  // namespace mirun::app
