/*
 * Checks the receive path below VideoReceiver, with hand-built packets and times given as offsets,
 * so nothing waits. The fixture feeds reorder results straight into depacketize_h264 and reads
 * finished units from the channel; it sets no playout hold, so units appear at once. Builders make
 * NALs, FU-A fragments and the expected Annex-B bytes, and tests compare whole units. The PLI
 * interval, the process-wide counters and the audio limiter are tested on their own, and the
 * counter test clears the shared map before and after use.
 */
#include "rtc/receive.hpp"

#include <gtest/gtest.h>

#include "base/env_test_support.hpp"
#include "base/log.hpp"

using namespace mirun::rtc;
using namespace std::chrono_literals;
namespace base = mirun::base;

namespace {

std::vector<uint8_t> nal(uint8_t header, size_t body, uint8_t fill = 0xAB) {
    std::vector<uint8_t> v(1 + body, fill);
    v[0] = header;
    return v;
}

std::vector<uint8_t> annexb(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

RtpPacket rtp(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
    return RtpPacket{seq, ts, 1234, marker, std::move(payload)};
}

// Splits a NAL into FU-A fragments of at most `size` payload bytes.
std::vector<std::vector<uint8_t>> fu_a(const std::vector<uint8_t>& n, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    // Starts at 1 because the NAL header byte is not sent as data: its bits are spread over the
    // two bytes in front of each fragment. A 3001-byte NAL cut at 1000 gives fragments from 1,
    // 1001 and 2001, the last with the end bit; one that fits whole carries both bits.
    for (size_t i = 1; i < n.size(); i += size) {
        std::vector<uint8_t> p{static_cast<uint8_t>((n[0] & 0xE0) | 28), static_cast<uint8_t>(n[0] & 0x1F)};
        if (i == 1) p[1] |= 0x80;
        if (i + size >= n.size()) p[1] |= 0x40;
        p.insert(p.end(), n.begin() + i, n.begin() + std::min(n.size(), i + size));
        out.push_back(std::move(p));
    }
    return out;
}

struct Fixture {
    Fixture() {
        auto [tx, rx] = base::make_channel<RemoteAccessUnit>();
        this->rx = std::move(rx);
        // The writer captures this, so a fixture must stay where it was built.
        PliSender pli{"peer", std::nullopt, [this]() -> std::optional<std::string> {
                          ++plis;
                          return std::nullopt;
                      }};
        state.emplace(new_video_receive_state("peer", std::move(pli), tx, t0));
    }
    void feed(RtpPacket p, Clock::time_point at) {
        // Entries a test put into out beforehand, such as a loss, are handled ahead of this
        // packet, and depacketize_h264 empties the list afterwards.
        out.push_back(reorder_output::Packet{std::move(p)});
        depacketize_h264(*state, out, at);
    }
    // Drains the channel, so a second call returns just the units emitted since the first.
    std::vector<std::vector<uint8_t>> units() {
        std::vector<std::vector<uint8_t>> v;
        while (auto u = rx.try_recv()) v.push_back(*u->data);
        return v;
    }
    Clock::time_point t0 = Clock::now();
    base::Channel<RemoteAccessUnit>::Receiver rx;
    std::optional<VideoRecvState> state;
    std::vector<ReorderOutput> out;
    int plis = 0;
};

}  // namespace

TEST(Depacketizer, PacketKinds) {
    H264Depacketizer d;
    std::vector<uint8_t> out;
    auto sps = nal(0x67, 5), pps = nal(0x68, 3), idr = nal(0x65, 3000);
    // push returns an error text, so false here means the payload was accepted.
    EXPECT_FALSE(d.push(sps, out));
    // 0x78 carries type 24. The size 4 covers the NAL header and three body bytes of pps; a
    // two-byte NAL follows.
    std::vector<uint8_t> stap{0x78, 0, 4};
    stap.insert(stap.end(), pps.begin(), pps.end());
    stap.insert(stap.end(), {0, 2, 0x06, 0x01});
    EXPECT_FALSE(d.push(stap, out));
    auto frags = fu_a(idr, 1000);
    for (size_t i = 0; i + 1 < frags.size(); ++i) {
        EXPECT_FALSE(d.push(frags[i], out));
        EXPECT_EQ(out.size(), annexb({sps, pps, {0x06, 0x01}}).size());  // nothing until the end fragment
    }
    EXPECT_FALSE(d.push(frags.back(), out));
    EXPECT_EQ(out, annexb({sps, pps, {0x06, 0x01}, idr}));

    // The refused payloads below must leave the output byte for byte as it was.
    std::vector<uint8_t> before = out;
    EXPECT_TRUE(d.push(std::vector<uint8_t>{0x78, 0, 9, 1}, out));       // STAP-A overruns
    EXPECT_TRUE(d.push(std::vector<uint8_t>{0x79, 0, 0}, out));          // STAP-B
    EXPECT_TRUE(d.push(std::vector<uint8_t>{0x7C, 0x05, 1}, out));       // FU-A middle without start
    EXPECT_TRUE(d.push(std::vector<uint8_t>{0x7C}, out));                // too short
    EXPECT_TRUE(d.push({}, out));
    EXPECT_EQ(out, before);
}

TEST(Depacketizer, EndlessFuaStaysBounded) {
    H264Depacketizer d;
    std::vector<uint8_t> out;
    std::vector<uint8_t> start{0x7C, 0x85}, middle{0x7C, 0x05};
    // Each 1200-byte payload brings 1198 bytes of data, so after a start 7001 middles fit under
    // the 8 MiB limit and the next is refused.
    start.resize(1200, 1);
    middle.resize(1200, 1);
    d.push(start, out);
    size_t peak = 0;
    for (int i = 0; i < 10000; ++i) {  // ~12 MB of middles
        auto err = d.push(middle, out);
        peak = std::max(peak, d.pending_bytes());
        // A refusal ends the run, so without a new start the remaining middles would be turned
        // away and test nothing more.
        if (err) d.push(start, out);
    }
    EXPECT_LE(peak, kMaxAccessUnitBytes);
    EXPECT_TRUE(out.empty());
}

TEST(VideoReceive, MarkerAndTimestampBoundaries) {
    Fixture f;
    auto a = nal(0x65, 10), b = nal(0x41, 10), c = nal(0x41, 12);
    f.feed(rtp(1, 100, false, a), f.t0);
    f.feed(rtp(2, 100, true, b), f.t0);
    f.feed(rtp(3, 200, false, c), f.t0);  // no marker: closed by the next timestamp
    // This packet closes two units: its timestamp ends c, then its own marker ends b.
    f.feed(rtp(4, 300, true, b), f.t0);
    EXPECT_EQ(f.units(), (std::vector<std::vector<uint8_t>>{annexb({a, b}), annexb({c}), annexb({b})}));
    EXPECT_EQ(f.state->frames, 3u);
}

TEST(VideoReceive, RateAndSizeLimits) {
    Fixture f;
    base::log::Capture cap;
    auto p = nal(0x41, 20);
    // The last packet comes at 129 * 7 = 903 ms, so all 130 share one window and ten are dropped.
    for (int i = 0; i < 130; ++i) f.feed(rtp(i, i * 3000, true, p), f.t0 + std::chrono::milliseconds(i * 7));
    EXPECT_EQ(f.units().size(), 120u);
    EXPECT_EQ(cap.count("受信フレームレート上限超過 → フレーム間引き（細工疑い）"), 1u);
    f.feed(rtp(200, 900000, true, p), f.t0 + 1001ms);  // new window
    EXPECT_EQ(f.units().size(), 1u);

    // A unit that passes 8 MiB is emptied at that packet; assembly continues afterwards.
    Fixture g;
    auto big = nal(0x41, 1000 * 1000);
    // With start codes, eight packets make 8,000,040 bytes, under the limit of 8,388,608; the
    // ninth makes 9,000,045 and empties the buffer. The tenth has the same timestamp, yet its unit
    // holds its own 25 bytes alone.
    for (int i = 0; i < 9; ++i) g.feed(rtp(i, 5, false, big), g.t0);
    g.feed(rtp(9, 5, true, p), g.t0);
    auto units = g.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].size(), 4u + 21);
    EXPECT_EQ(cap.count("受信AUが上限超過"), 1u);
}

TEST(VideoReceive, KeyframeGateAfterLoss) {
    Fixture f;
    auto idr = nal(0x65, 10), p = nal(0x41, 10);
    f.feed(rtp(1, 100, true, p), f.t0);  // first units pass without a keyframe check
    f.out.push_back(reorder_output::Lost{3});
    f.feed(rtp(5, 200, false, fu_a(p, 4)[0]), f.t0 + 10ms);  // a partial FU-A after the loss
    // The discontinuity throws away the open fragment but adds nothing to lost_packets, and
    // keyframe_waits stays at one because the wait is already on.
    f.out.push_back(reorder_output::Discontinuity{});
    f.feed(rtp(6, 300, true, p), f.t0 + 100ms);
    // This unit is undamaged but has no IDR, so it is the second one dropped; the damaged one at
    // 100 ms was the first.
    f.feed(rtp(7, 400, true, p), f.t0 + 600ms);
    f.feed(rtp(8, 500, true, idr), f.t0 + 700ms);
    f.feed(rtp(9, 600, true, p), f.t0 + 800ms);
    EXPECT_EQ(f.units(), (std::vector<std::vector<uint8_t>>{annexb({p}), annexb({idr}), annexb({p})}));
    EXPECT_EQ(f.state->keyframe_waits, 1u);
    EXPECT_EQ(f.state->lost_packets, 3u);
    EXPECT_EQ(f.state->dropped, 2u);
    EXPECT_FALSE(f.state->awaiting_keyframe);
    EXPECT_EQ(f.plis, 2);  // at 10 ms and 600 ms; everything between is inside the 500 ms interval
}

TEST(VideoReceive, DamagedKeepsFlowingWhenAllowed) {
    base::env::set_value("MIRUN_RECV_DROP_DAMAGED", "0");
    Fixture f;
    // The state read the variable when it was built, so it can be unset now without leaking into
    // other tests.
    base::env::unset_value("MIRUN_RECV_DROP_DAMAGED");
    auto p = nal(0x41, 10), idr3 = std::vector<uint8_t>{0, 0, 1, 0x65, 1};
    f.out.push_back(reorder_output::Lost{1});
    // The damaged unit is delivered, but the wait for a keyframe goes on.
    f.feed(rtp(2, 100, true, p), f.t0);
    EXPECT_TRUE(f.state->awaiting_keyframe);
    f.feed(rtp(3, 200, true, std::vector<uint8_t>{0x41}), f.t0);
    // An IDR after a three-byte start code also ends the wait.
    f.state->au_buf = idr3;
    f.state->damaged = false;
    // Called directly because the depacketizer writes four-byte start codes and could not produce
    // this buffer.
    emit_access_unit(*f.state);
    EXPECT_FALSE(f.state->awaiting_keyframe);
    EXPECT_EQ(f.units().size(), 3u);
}

TEST(PliInterval, FailedAttemptStartsInterval) {
    int writes = 0;
    bool fail = true;
    PliSender s{"p", std::nullopt, [&]() -> std::optional<std::string> {
                    ++writes;
                    return fail ? std::optional<std::string>("down") : std::nullopt;
                }};
    auto t = Clock::now();
    // The failed write still starts the interval: 300 ms later no write is tried, 600 ms later one
    // is, which makes two writes in all.
    EXPECT_FALSE(send_pli(s, "x", t));
    fail = false;
    EXPECT_FALSE(send_pli(s, "x", t + 300ms));
    EXPECT_TRUE(send_pli(s, "x", t + 600ms));
    EXPECT_FALSE(send_pli(s, "x", t + 500ms));  // clock earlier than the last attempt
    EXPECT_EQ(writes, 2);
}

TEST(RecvCountersAndAudio, CountersAndRate) {
    clear_recv_counters();
    add_recv_counters("a", {1, 2, 3, 4, 5});
    add_recv_counters("a", {1, 0, 0, 0, 0});
    auto snap = recv_counters_snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].second, (RecvCounterValues{2, 2, 3, 4, 5}));
    clear_recv_counters();
    EXPECT_TRUE(recv_counters_snapshot().empty());

    base::log::Capture cap;
    auto t = Clock::now();
    AudioRateLimiter lim("a", t);
    // The empty packet takes no place in the window, which leaves all 200 for the loop.
    EXPECT_FALSE(lim.admit(0, t));
    int forwarded = 0;
    // The last packet comes at 249 * 3 = 747 ms, inside the first window, so 50 of the 250 are
    // refused with one warning.
    for (int i = 0; i < 250; ++i) forwarded += lim.admit(10, t + std::chrono::milliseconds(i * 3));
    EXPECT_EQ(forwarded, 200);
    EXPECT_EQ(lim.packets(), 200u);
    EXPECT_EQ(cap.count("受信Opusパケットレート上限超過"), 1u);
    // Exactly one second counts as elapsed, so the window opens again here.
    EXPECT_TRUE(lim.admit(10, t + 1000ms));  // first of a new window
}
