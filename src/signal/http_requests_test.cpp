// TURN credentials and the ICE statistics report against a loopback HTTP listener.
#include <gtest/gtest.h>

#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "rtc/status_text.hpp"
#include "signal/icestats.hpp"
#include "signal/test_support.hpp"
#include "signal/turn.hpp"

namespace mirun::signal {
namespace {

using namespace std::chrono_literals;
using testing::MiniHttpServer;

// Each row starts its own server with one canned reply, then checks the parsed entries, the log
// line and the request that was sent. No row expects an error to reach the caller: failures show
// up as an empty list plus a log line.
TEST(TurnCredentials, RepliesTable) {
    struct Row {
        int status;
        const char* body;
        std::vector<IceServerEntry> expected;
        const char* log;
    };
    // One object plus 200 arrays makes 201 levels, well past the 128 that the last row's log line
    // names.
    const std::string deep = "{\"iceServers\":" + std::string(200, '[') + std::string(200, ']') + "}";
    // In the second row only two of five entries survive: the first keeps "turns:b" and loses the
    // number, the stun URL and the upper-case "TURN:c"; the others fall to a stun-only list, a
    // missing username and a numeric credential. The two 500 rows differ only in the body: JSON
    // without servers logs "no TURN", while text that is not JSON logs a failed fetch.
    const Row rows[] = {
        {200, R"({"iceServers":[{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}]})",
         {{{"turn:127.0.0.1:3478"}, "u", "c"}}, "turn-credentials 取得 entries=1 urls=1"},
        {200, R"({"iceServers":[{"urls":["stun:a",7,"turns:b","TURN:c"],"username":"u","credential":"c"},
                                {"urls":["stun:x"],"username":"u","credential":"c"},
                                {"urls":"turn:y","credential":"c"},
                                {"urls":"turn:z","username":"u","credential":5},
                                {"urls":["turn:w1","turn:w2"],"username":"u2","credential":"c2"}]})",
         {{{"turns:b"}, "u", "c"}, {{"turn:w1", "turn:w2"}, "u2", "c2"}}, "turn-credentials 取得 entries=2 urls=3"},
        {200, R"({"iceServers":[{"urls":["stun:x"],"username":"u","credential":"c"}]})", {}, "turn-credentials: TURN 無し（STUN のみで動作）"},
        {500, R"({"error":"boom"})", {}, "turn-credentials: TURN 無し（STUN のみで動作）"},
        {500, "Internal Server Error", {}, "turn-credentials 取得失敗（STUN のみで続行）"},
        {200, deep.c_str(), {}, "turn-credentials 取得失敗（STUN のみで続行） e=body nests deeper than 128 levels"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        MiniHttpServer server(row.status, row.body);
        base::log::Capture logs;
        // The base ends in two slashes, yet the request line checked below must hold a single one.
        EXPECT_EQ(fetch_turn_credentials(server.base() + "//"), row.expected);
        EXPECT_TRUE(logs.contains(row.log));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(server.requests()[0].head.starts_with("GET /turn-credentials HTTP/1.1\r\n"));
        EXPECT_EQ(server.requests()[0].head.find("User-Agent"), std::string::npos);
    }
}

// The upper bound of 3900 ms lies below the server's 4000 ms delay, so passing means the client
// gave up by itself and did not merely receive a late reply.
TEST(TurnCredentials, SlowServiceGivesUpAfterAboutThreeSeconds) {
    MiniHttpServer server(200, R"({"iceServers":[{"urls":"turn:a","username":"u","credential":"c"}]})", 4000ms);
    base::log::Capture logs;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fetch_turn_credentials(server.base()).empty());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 3900ms);
    EXPECT_TRUE(logs.contains("turn-credentials 取得失敗（STUN のみで続行）"));
}

// Traces the counting rules by hand: A connects and is closed (legs 1, ok 1), A opens again
// without connecting, and B never connects, so draining the two open legs gives legs 3, ok 1.
TEST(IceStats, LegCounting) {
    IceLegTable t;
    EXPECT_FALSE(drain_ice_legs(t));  // no leg: nothing, not even marked reported
    EXPECT_FALSE(t.reported);
    for (auto s : {rtc::status_text::kConnecting, rtc::status_text::kConnected, rtc::status_text::kDisconnected, rtc::status_text::kFailed})
        record_ice_leg(t, "A", s);
    // None of these texts equals the connected text; the lower-case "connected" shows that the
    // match is exact.
    for (auto s : {std::string_view("offer受信 reuse=false sig=Stable conn=New glare=false"), rtc::status_text::kNew,
                   rtc::status_text::kConnecting, rtc::status_text::kFailed, std::string_view("connected")})
        record_ice_leg(t, "B", s);
    close_ice_leg(t, "A");
    record_ice_leg(t, "A", rtc::status_text::kNew);  // a second connection to A that never connects
    // Closing a peer that has no leg must not change the counts.
    close_ice_leg(t, "nobody");
    auto counts = drain_ice_legs(t);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (std::pair<uint32_t, uint32_t>{3, 1}));
    record_ice_leg(t, "C", rtc::status_text::kConnected);  // after the report: never reported
    EXPECT_FALSE(drain_ice_legs(t));
}

// The posting runs on the calling thread, so the request and its log line can be checked right
// after the call without waiting. The 500 status is still logged as sent.
TEST(IceStats, BlockingFlushPostsOnceBeforeReturning) {
    MiniHttpServer server(500, "{}");
    base::env::set_value("MIRUN_SIGNAL_BASE", server.base() + "/");
    base::Locked<IceLegTable> legs;
    {
        // flush_ice_stats takes this same lock, so the block has to release it first.
        auto t = legs.lock();
        record_ice_leg(*t, "A", rtc::status_text::kConnected);
        record_ice_leg(*t, "B", rtc::status_text::kConnecting);
    }
    base::log::Capture logs;
    flush_ice_stats(legs, true);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].head.starts_with("POST /ice-stats HTTP/1.1\r\n"));
    EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(reqs[0].body, R"({"client":"zediz","legs":2,"ok":1})");
    EXPECT_TRUE(logs.contains("ice-stats 送信 status=500 legs=2 ok=1"));

    // Both flush modes must find the table already reported. The pause below gives a wrongly
    // started background thread time to reach the server before the count is checked.
    flush_ice_stats(legs, true);
    flush_ice_stats(legs, false);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(IceStats, BackgroundFlushPostsWithoutWaiting) {
    MiniHttpServer server(200, "{}", 500ms);
    base::env::set_value("MIRUN_SIGNAL_BASE", server.base());
    base::Locked<IceLegTable> legs;
    record_ice_leg(*legs.lock(), "A", rtc::status_text::kFailed);
    base::log::Capture logs;
    flush_ice_stats(legs, false);
    // The table is marked before the thread starts, so this holds at once, whether or not the
    // request has arrived.
    EXPECT_TRUE(legs.lock()->reported);
    ASSERT_TRUE(server.wait_for(1, 10s));
    EXPECT_EQ(server.requests()[0].body, R"({"client":"zediz","legs":1,"ok":0})");
    // The detached thread must be done before the process tears down its logger.
    for (int i = 0; i < 500 && !logs.contains("ice-stats 送信"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logs.contains("ice-stats 送信 status=200 legs=1 ok=0"));
}

// The blocking mode makes the failure line present when the call returns; the port is one where no
// listener is expected.
TEST(IceStats, UnreachableServiceIsLoggedOnly) {
    base::env::set_value("MIRUN_SIGNAL_BASE", "http://127.0.0.1:1");
    base::Locked<IceLegTable> legs;
    record_ice_leg(*legs.lock(), "A", rtc::status_text::kConnected);
    base::log::Capture logs;
    flush_ice_stats(legs, true);
    EXPECT_TRUE(logs.contains("ice-stats 送信失敗"));
}

}  // namespace
}  // namespace mirun::signal
