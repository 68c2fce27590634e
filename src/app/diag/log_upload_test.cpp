/*
 * Posts a session log to a listener that answers 500, then to a port where the connection should
 * fail. An HTTP error status must count as a completed send, and only the transport failure as a
 * failed one.
 */
#include "app/diag/log_upload.hpp"

#include <gtest/gtest.h>

#include "app/testing/http_listener.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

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

}  // namespace
}  // namespace mirun::app
