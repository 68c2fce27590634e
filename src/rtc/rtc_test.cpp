#include "rtc/rtc.hpp"

#include <gtest/gtest.h>

#include "rtc/rtc_test_support.hpp"

using namespace mirun::rtc;
using namespace mirun::rtc::testing;
using namespace std::chrono_literals;
namespace base = mirun::base;

namespace {

std::vector<FileEvent> drain_files(Net& net, Side& s, size_t want) {
    std::vector<FileEvent> got;
    net.wait_for([&] {
        while (auto e = s.file_rx.try_recv()) got.push_back(*e);
        return got.size() >= want;
    });
    return got;
}

void exchange_both_ways(Net& net, Side& a, Side& b) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        nlohmann::json payload{{"type", "layout"}, {"n", 7}};
        EXPECT_TRUE(net.run([&]() -> Task<bool> { co_return send_signal_json(from->rtc, to->id, payload); }));
        std::optional<AppMessage> got;
        net.wait_for([&] { return (got = to->app_rx.try_recv()).has_value(); });
        ASSERT_TRUE(got) << "no app message " << from->id << " -> " << to->id;
        EXPECT_EQ(got->peer, from->id);
        EXPECT_EQ(got->value, payload);

        std::string hash(64, 'c');
        std::vector<uint8_t> chunk(16384, 9);
        net.run([&]() -> Task<bool> {
            bool ok = send_file_text(from->rtc, to->id, nlohmann::json{{"t", "begin"}, {"hash", hash}, {"size", 20000}}.dump());
            ok &= send_file_chunk(from->rtc, to->id, chunk);
            ok &= send_file_chunk(from->rtc, to->id, std::span(chunk).first(3616));
            ok &= send_file_text(from->rtc, to->id, nlohmann::json{{"t", "end"}, {"hash", hash}}.dump());
            co_return ok;
        });
        auto events = drain_files(net, *to, 4);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], FileEvent(file_event::Begin{from->id, hash, 20000}));
        EXPECT_EQ(std::get<file_event::Chunk>(events[1]).data.size(), 16384u);
        EXPECT_EQ(std::get<file_event::Chunk>(events[2]).data.size(), 3616u);
        EXPECT_EQ(events[3], FileEvent(file_event::End{from->id, hash}));
    }
}

}  // namespace

TEST(RtcConnect, TwoTransportsConnectAndExchange) {
    Net net;
    Side& a = net.add("alice");
    Side& b = net.add("bob");
    auto r = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await connect_to(a.rtc, "bob"); });
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));
    EXPECT_TRUE(net.saw_text("alice", "bob", "Connected"));
    EXPECT_TRUE(net.saw_text("bob", "alice", "Connected"));
    // Alice's first candidates overtake her offer, so bob's record may already exist (reuse=true).
    EXPECT_TRUE(net.saw_text("bob", "alice", "offer受信 reuse=false sig=Stable conn=New glare=false") ||
                net.saw_text("bob", "alice", "offer受信 reuse=true sig=Stable conn=New glare=false"));

    ASSERT_FALSE(a.sent_sdp.empty());
    ASSERT_FALSE(b.sent_sdp.empty());
    for (const auto& sdp : {a.sent_sdp[0], b.sent_sdp[0]}) {
        for (size_t i = sdp.find('\n'); i != std::string::npos; i = sdp.find('\n', i + 1)) ASSERT_EQ(sdp[i - 1], '\r');
        auto video = sdp.find("m=video");
        ASSERT_NE(video, std::string::npos);
        auto c = sdp.find("\r\nc=", video);
        auto eol = sdp.find("\r\n", c + 2);
        EXPECT_EQ(sdp.substr(eol, 13), "\r\nb=AS:4000\r\n");
        EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
                  std::string::npos);
        EXPECT_NE(sdp.find("a=rtpmap:111 OPUS/48000/2\r\n"), std::string::npos);
        EXPECT_LT(video, sdp.find("m=audio"));
    }
    EXPECT_NE(a.sent_sdp[0].find("a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\n"
                                 "a=rtcp-fb:102 nack pli\r\n"),
              std::string::npos);
    exchange_both_ways(net, a, b);
}

TEST(RtcConnect, SimultaneousOffersBothEndConnected) {
    Net net;
    Side& a = net.add("alice", [](RtcConfig c) {
        c.repair_second = 250ms;
        return c;
    });
    Side& b = net.add("bob", [](RtcConfig c) {
        c.repair_second = 250ms;
        return c;
    });
    auto fa = asio::co_spawn(net.io(), connect_to(a.rtc, "bob"), asio::use_future);
    auto fb = asio::co_spawn(net.io(), connect_to(b.rtc, "alice"), asio::use_future);
    EXPECT_TRUE(fa.get());
    EXPECT_TRUE(fb.get());
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }, 90s));
    bool glare = false;
    for (const auto& id : {"alice", "bob"})
        glare |= net.saw_text(id, id == std::string("alice") ? "bob" : "alice", "offer glare → PC再構築（polite yield）");
    EXPECT_TRUE(glare);
    exchange_both_ways(net, a, b);
}
