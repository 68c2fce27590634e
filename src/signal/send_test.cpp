/*
 * Checks the exact text the client queues, the errors once either end has closed, and the helpers
 * for URLs, configuration and ids. The sending tests need no network: a Queue holds a client
 * together with the receiving end of its channel, so what a call queued can be read back on the
 * same thread. The URL tests compare whole strings, which also pins down the order of query
 * parameters.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/env_test_support.hpp"
#include "signal/client.hpp"
#include "signal/url.hpp"

namespace mirun::signal {
namespace {

// Keeps the receiving end alive beside the client, since sends fail once that end is closed.
struct Queue {
    base::Channel<Outgoing>::Receiver rx;
    SignalClient client;
    static Queue make() {
        auto [tx, rx] = base::make_channel<Outgoing>();
        return Queue{std::move(rx), SignalClient("me", std::move(tx))};
    }
    std::string next() {
        // Does not wait, as a successful send has already queued its item. An empty queue fails
        // the test but still returns "", so the comparison that follows runs too.
        auto item = rx.try_recv();
        EXPECT_TRUE(item);
        return item ? item->text : "";
    }
};

// Keys are expected in alphabetical order whatever order the sender set them in, so "active"
// stands before "type".
TEST(OutgoingText, TypedSendersAreByteExact) {
    auto q = Queue::make();
    ASSERT_TRUE(q.client.send_speaking(false));
    EXPECT_EQ(q.next(), R"({"active":false,"type":"speaking"})");

    ASSERT_TRUE(q.client.send_sdp_offer("p1", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"));
    EXPECT_EQ(q.next(), R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","to":"p1","type":"offer"})");
    // An empty SDP is still sent, with its key present.
    ASSERT_TRUE(q.client.send_sdp_answer("p2", ""));
    EXPECT_EQ(q.next(), R"({"sdp":"","to":"p2","type":"answer"})");

    // Null members of a candidate must survive as null rather than be dropped.
    Json cand = {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 5000 typ host"}, {"sdpMid", nullptr},
                 {"sdpMLineIndex", 0}, {"usernameFragment", nullptr}};
    ASSERT_TRUE(q.client.send_ice_candidate("p1", cand));
    EXPECT_EQ(q.next(),
              R"({"candidate":{"candidate":"candidate:1 1 UDP 2122 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":null,"usernameFragment":null},"to":"p1","type":"ice-candidate"})");

    // Kana and the emoji stay raw UTF-8 while the quotes and the line break are escaped. The unset
    // source type becomes null, and without a size there is no "nw" or "nh".
    Profile p{"配信者 🎤 \"Q\"\nline", "title", "#7FFFD4", std::nullopt};
    ASSERT_TRUE(q.client.send_namecard(p, std::nullopt, true));
    EXPECT_EQ(q.next(),
              R"({"alphaPack":true,"color":"#7FFFD4","name":"配信者 🎤 \"Q\"\nline","sourceType":null,"title":"title","type":"namecard"})");
    p.source_type = "camera";
    // The first number of the pair is "nw" and the second "nh": 1920 and 1080 here.
    ASSERT_TRUE(q.client.send_namecard(p, std::pair<uint32_t, uint32_t>{1920, 1080}, false));
    EXPECT_EQ(q.next(),
              R"({"alphaPack":false,"color":"#7FFFD4","name":"配信者 🎤 \"Q\"\nline","nh":1080,"nw":1920,"sourceType":"camera","title":"title","type":"namecard"})");
}

TEST(OutgoingText, GeneralSendRules) {
    auto q = Queue::make();
    // Keys sorted at every depth, whole doubles keep their fraction, control characters escaped.
    ASSERT_TRUE(q.client.send_json(Json::parse(R"({"z":{"b":1.0,"a":[{"y":2,"x":0.5}]},"type":"op","m":"\u0001"})")));
    EXPECT_EQ(q.next(), R"({"m":"\u0001","type":"op","z":{"a":[{"x":0.5,"y":2}],"b":1.0}})");
    // Invalid UTF-8 is replaced rather than thrown on.
    ASSERT_TRUE(q.client.send_json(Json{{"name", std::string("a\xff" "b")}}));
    // EF BF BD is U+FFFD in UTF-8, standing for the one bad byte. The literal is split before the
    // b because b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(q.next(), "{\"name\":\"a\xEF\xBF\xBD" "b\"}");
    // send_json_to replaces "to" and keeps the rest; null becomes an object.
    ASSERT_TRUE(q.client.send_json_to("p9", Json{{"type", "srcrect"}, {"to", "old"}, {"rect", {0, 0, 1, 1}}}));
    EXPECT_EQ(q.next(), R"({"rect":[0,0,1,1],"to":"p9","type":"srcrect"})");
    ASSERT_TRUE(q.client.send_json_to("p9", nullptr));
    EXPECT_EQ(q.next(), R"({"to":"p9"})");
}

TEST(OutgoingText, SendsFailOnceTheQueueIsClosed) {
    auto q = Queue::make();
    // The copy shares the core with the original, so it must see the closed queue as well.
    SignalClient copy = q.client;
    q.rx.close();  // what the writer does when it ends
    auto r = copy.send_speaking(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "send channel closed");

    auto q2 = Queue::make();
    // Closing from the client's side queues one item with its close mark set. The later send is
    // refused by the flag, which is why the queue is then found empty although its receiver is
    // still open.
    q2.client.close();
    auto item = q2.rx.try_recv();
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->close);
    EXPECT_FALSE(q2.client.send_speaking(true));
    EXPECT_FALSE(q2.rx.try_recv());
}

TEST(ServiceUrls, WebSocketUrlTable) {
    struct Row {
        const char* base;
        std::optional<std::string> vid;
        bool debug;
        const char* url;
    };
    // The rows pin down plain text joining: a trailing slash in the base gives "//ws", an empty
    // base leaves just the path, and a scheme is swapped at its first occurrence, even when it
    // isn't at the start.
    const Row rows[] = {
        {"", std::nullopt, false, "/ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"https://svc.example", std::nullopt, false, "wss://svc.example/ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"http://127.0.0.1:8080", std::nullopt, false, "ws://127.0.0.1:8080/ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"https://svc.example/", std::nullopt, false, "wss://svc.example//ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"wss://svc.example", std::nullopt, false, "wss://svc.example/ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"https://a/https://b", std::nullopt, false, "wss://a/https://b/ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"x https://a", std::nullopt, false, "x wss://a/ws/ABC234?userId=0a1b2c3d&client=zediz"},
        {"https://a", "0123456789abcdef0123456789abcdef", true,
         "wss://a/ws/ABC234?userId=0a1b2c3d&client=zediz&vid=0123456789abcdef0123456789abcdef&debug=1"},
        {"https://a", std::nullopt, true, "wss://a/ws/ABC234?userId=0a1b2c3d&client=zediz&debug=1"},
    };
    for (const auto& r : rows) {
        SignalConfig c{r.base, "ABC234", "0a1b2c3d", "zediz", r.vid, r.debug};
        EXPECT_EQ(signal_ws_url(c), std::optional<std::string>(r.url)) << r.base;
    }
    // In turn: lower case, too short, too long, the excluded digits 0 and 1, and two codes of the
    // right length whose characters would alter the path or the query.
    for (const char* bad : {"abc234", "ABC23", "ABC2345", "ABC01Z", "ABC/23", "AB?C=1"}) {
        SignalConfig c{"https://a", bad, "0a1b2c3d"};
        EXPECT_FALSE(signal_ws_url(c)) << bad;
    }
}

TEST(ServiceUrls, BaseAndConfigFromTheEnvironment) {
    base::env::unset_value("MIRUN_SIGNAL_BASE");
    EXPECT_EQ(signal_base(), "http://127.0.0.1:47800");
    // Set but empty counts as a value and does not bring back the built-in base.
    base::env::set_value("MIRUN_SIGNAL_BASE", "");
    EXPECT_EQ(signal_base(), "");
    base::env::set_value("MIRUN_SIGNAL_BASE", " https://x/ ");
    EXPECT_EQ(signal_base(), " https://x/ ");

    // Just the exact text "1" turns debug on; a trailing space is enough to leave it off.
    for (auto [value, debug] : {std::pair{"1", true}, {"1 ", false}, {"0", false}, {"true", false}, {"", false}}) {
        base::env::set_value("MIRUN_NO_ANALYTICS", value);
        auto c = make_signal_config("ABC234", "u");
        EXPECT_EQ(c.debug, debug) << '"' << value << '"';
        EXPECT_EQ(c.client, "zediz");
        EXPECT_FALSE(c.vid);
    }
    base::env::unset_value("MIRUN_NO_ANALYTICS");
    EXPECT_FALSE(make_signal_config("ABC234", "u").debug);

    // Unlike the WebSocket URL, this join drops all trailing slashes of the base.
    EXPECT_EQ(service_url("http://a//", "/ice-stats"), "http://a/ice-stats");
    EXPECT_EQ(service_url("http://a", "/ice-stats"), "http://a/ice-stats");
}

TEST(ServiceUrls, ShortIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_short_id();
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // Up to four repeats among the 200 ids pass. With 32 random bits even one is very unlikely, so
    // a failure points to a poor random source.
    EXPECT_GT(seen.size(), 195u);
}

}  // namespace
}  // namespace mirun::signal
