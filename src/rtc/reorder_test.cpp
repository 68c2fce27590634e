/*
 * Drives the reorder buffer with chosen sequence numbers and times and compares what comes out, as
 * short strings, along with its counters and wait start. Feed keeps one buffer across steps but
 * clears the output before each, so a string shows what that single call released. Times are
 * offsets from a fixed origin and nothing sleeps. The remaining tests cover the window and
 * impairment settings, the random generator and the shapes of dropped and swapped output.
 */
#include "rtc/reorder.hpp"

#include <gtest/gtest.h>

using namespace mirun::rtc;
using namespace std::chrono_literals;

namespace {

RtpPacket pkt(uint16_t seq) {
    RtpPacket p;
    p.seq = seq;
    return p;
}

// Output rendered as "P<seq>", "L<n>", "D" for table comparison.
std::string render(const std::vector<ReorderOutput>& out) {
    std::string s;
    for (const auto& o : out) {
        if (!s.empty()) s += ' ';
        if (auto* p = std::get_if<reorder_output::Packet>(&o)) s += "P" + std::to_string(p->packet.seq);
        else if (auto* l = std::get_if<reorder_output::Lost>(&o)) s += "L" + std::to_string(l->count);
        else s += "D";
    }
    return s;
}

struct Feed {
    ReorderBuffer b{80ms};
    Clock::time_point t0 = Clock::now();
    std::vector<ReorderOutput> out;
    std::string push(uint16_t seq, std::chrono::milliseconds at = 0ms) {
        out.clear();
        reorder_push(b, seq, pkt(seq), t0 + at, out);
        return render(out);
    }
    std::string declare_lost(uint16_t seq, uint32_t count, std::chrono::milliseconds at = 0ms) {
        out.clear();
        reorder_declare_lost(b, seq, count, t0 + at, out);
        return render(out);
    }
    std::string expire(std::chrono::milliseconds at) {
        out.clear();
        reorder_expire(b, t0 + at, out);
        return render(out);
    }
};

}  // namespace

TEST(Reorder, Table) {
    struct Step { int seq; int at_ms; const char* out; };  // seq -1: expiry check at at_ms
    struct Case { const char* name; std::vector<Step> steps; uint64_t lost, reordered, late; };
    // With 11 expected, 3011 is 3000 ahead and is held, while 3012 is 3001 ahead and resyncs,
    // letting 13 out first without counting a loss. In the last case the push at 100 ms finds the
    // wait for 12 over; 14 then gets its own 80 ms, until 180. Only the packet that fills a gap
    // counts as reordered, not the one that came early.
    const Case cases[] = {
        {"wrap", {{65535, 0, "P65535"}, {0, 0, "P0"}, {1, 0, "P1"}}, 0, 0, 0},
        {"10 12 11", {{10, 0, "P10"}, {12, 0, ""}, {11, 10, "P11 P12"}}, 0, 1, 0},
        {"loss after window", {{10, 0, "P10"}, {12, 0, ""}, {-1, 79, ""}, {-1, 80, "L1 P12"}, {11, 90, ""}}, 1, 0, 1},
        {"duplicate", {{10, 0, "P10"}, {12, 0, ""}, {12, 1, ""}, {11, 2, "P11 P12"}}, 0, 1, 1},
        {"resync +3001", {{10, 0, "P10"}, {13, 0, ""}, {3012, 0, "P13 D P3012"}, {3013, 0, "P3013"}}, 0, 0, 0},
        {"3000 ahead still buffers", {{10, 0, "P10"}, {3011, 0, ""}}, 0, 0, 0},
        {"expiry on later push", {{10, 0, "P10"}, {12, 0, ""}, {14, 100, "L1 P12"}, {-1, 180, "L1 P14"}}, 2, 0, 0},
    };
    for (const auto& c : cases) {
        Feed r;
        for (const auto& s : c.steps) {
            std::string got = s.seq < 0 ? r.expire(std::chrono::milliseconds(s.at_ms))
                                         : r.push(static_cast<uint16_t>(s.seq), std::chrono::milliseconds(s.at_ms));
            EXPECT_EQ(got, s.out) << c.name << " seq " << s.seq;
        }
        EXPECT_EQ(r.b.lost, c.lost) << c.name;
        EXPECT_EQ(r.b.reordered, c.reordered) << c.name;
        EXPECT_EQ(r.b.late_or_duplicate, c.late) << c.name;
    }
}

// The stack's jitter buffer tells a loss once retransmission failed: the awaited packet is given
// up at once, without the window's wait; a notice about any other packet changes nothing.
TEST(Reorder, DeclaredLossSkipsOnlyTheAwaitedPackets) {
    Feed r;
    r.push(10);
    EXPECT_EQ(r.declare_lost(11, 1), "L1");
    EXPECT_EQ(r.push(12, 1ms), "P12");
    EXPECT_EQ(r.declare_lost(20, 1), "");  // not the one awaited
    EXPECT_EQ(r.declare_lost(12, 1), "");  // already delivered
    EXPECT_EQ(r.push(15, 2ms), "");
    // With 13 expected and 15 held, the count of 5 is cut to 2, and 15 follows at once.
    EXPECT_EQ(r.declare_lost(13, 5), "L2 P15");  // never past what has arrived
    EXPECT_EQ(r.b.lost, 3u);
    EXPECT_EQ(r.push(16, 3ms), "P16");
    // The two declared packets are 65535 and 0, so the next position is 65537, whose low 16 bits
    // match number 1.
    Feed wrap;
    wrap.push(65534);
    EXPECT_EQ(wrap.declare_lost(65535, 2), "L2");
    EXPECT_EQ(wrap.push(1), "P1");
}

TEST(Reorder, OldestFollowsProgress) {
    Feed r;
    r.push(10);
    r.push(12, 5ms);
    EXPECT_EQ(r.b.oldest, r.t0 + 5ms);
    r.push(11, 10ms);
    // Number 11 also frees 12, which empties the buffer, so no wait and no deadline may remain.
    EXPECT_FALSE(r.b.oldest);
    EXPECT_FALSE(r.b.deadline());
    r.push(14, 20ms);
    r.push(15, 30ms);  // nothing released: the wait keeps its start
    // 20 ms, when 14 was first held, plus the 80 ms window; 15 arriving at 30 ms does not move it.
    EXPECT_EQ(r.b.deadline(), r.t0 + 100ms);
}

TEST(Reorder, LateRunResyncsAt201) {
    Feed r;
    r.push(5000);
    // With 5001 expected, these numbers are more than half the 16-bit range ahead and so count as
    // late. Exactly 200 of them are swallowed.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(r.push(static_cast<uint16_t>(100 + i)), "");
    EXPECT_EQ(r.b.consecutive_late, 200u);
    EXPECT_EQ(r.push(400), "D P400");
    // Positions now continue from the new number, so 401 is in order on the next push.
    EXPECT_EQ(r.b.expected, 401u);
    EXPECT_EQ(r.push(401), "P401");

    Feed broken;  // an in-order packet in between restarts the count
    broken.push(5000);
    for (int i = 0; i < 150; ++i) broken.push(static_cast<uint16_t>(100 + i));
    broken.push(5001);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(broken.push(static_cast<uint16_t>(100 + i)), "");
    // The total keeps both runs of 150, while the run counter went back to zero at 5001 and never
    // passed 200.
    EXPECT_EQ(broken.b.late_or_duplicate, 300u);
}

TEST(Reorder, WindowZeroAndCapacity) {
    ReorderBuffer b(0ms);
    std::vector<ReorderOutput> out;
    auto t = Clock::now();
    reorder_push(b, 1, pkt(1), t, out);
    // With a zero window the deadline is the moment of arrival, so the same push that holds 3 also
    // gives up on 2.
    reorder_push(b, 3, pkt(3), t, out);
    EXPECT_EQ(render(out), "P1 L1 P3");

    ReorderBuffer small(80ms, 4);
    out.clear();
    reorder_push(small, 0, pkt(0), t, out);
    // Numbers 2 to 5 fill the four places. Number 6 makes five, which forces the gap at 1 to be
    // given up, and all five then leave as one run.
    for (uint16_t s = 2; s <= 6; ++s) reorder_push(small, s, pkt(s), t, out);
    EXPECT_EQ(render(out), "P0 L1 P2 P3 P4 P5 P6");
    EXPECT_TRUE(small.buffered.empty());
}

TEST(Reorder, WindowSetting) {
    struct Case { std::optional<std::string_view> text; int ms; };
    // Blanks around the number and one plus sign are allowed, and 0 is a real setting; the other
    // texts fall back to 80 ms.
    const Case cases[] = {{std::nullopt, 80}, {" 120 ", 120}, {"+40", 40}, {"-5", 80}, {"abc", 80},
                          {"10ms", 80},       {"", 80},       {"+", 80},   {"0", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_reorder_window(c.text).count(), c.ms) << (c.text ? *c.text : "(unset)");
}

TEST(Impair, SettingParse) {
    // The expected values are in the order swap, drop, seed, unlike the text.
    EXPECT_EQ(parse_rtp_impair_text("drop=0.05,swap=0.1"), (ImpairCfg{0.1, 0.05, 1}));
    // A zero seed stays as written in the settings; it is replaced only when an RtpImpair is built
    // from them.
    EXPECT_EQ(parse_rtp_impair_text(" seed = +0 , drop=0.5"), (ImpairCfg{0, 0.5, 0}));
    EXPECT_EQ(parse_rtp_impair_text("drop=0.1,drop=0.2"), (ImpairCfg{0, 0.2, 1}));
    // "swap=0" is well formed but refused, because at least one of the two rates must be above
    // zero.
    for (const char* bad : {"drop=0.05,", "drop=2", "swap=0", "loss=0.1", "0.1", "", "drop=x", "drop=nan",
                            "seed=-1,drop=0.1", "drop=0.1,seed=1.5"})
        EXPECT_FALSE(parse_rtp_impair_text(bad)) << bad;
}

TEST(Impair, GeneratorAndShapes) {
    RtpImpair zero({0, 0.5, 0});
    EXPECT_EQ(zero.rng, 0x9E3779B97F4A7C15ull);
    RtpImpair one({0, 0.5, 1});
    double u = one.next_uniform();
    // The same three shifts worked by hand from seed 1, which pins the sequence a given seed
    // produces. The divisor below is 2 to the power 53.
    uint64_t x = 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    EXPECT_EQ(one.rng, x);
    EXPECT_DOUBLE_EQ(u, static_cast<double>(x >> 11) / 9007199254740992.0);

    // Draws stay below 1, so a drop rate of 1 loses every packet whatever the seed.
    RtpImpair all({0, 1, 3});
    for (uint16_t i = 0; i < 50; ++i) EXPECT_TRUE(impair_packet(all, pkt(i)).empty());

    // With a swap rate of 1 and no drops, packet 1 is held and yields nothing; packet 2 then goes
    // out ahead of it.
    RtpImpair swap({1, 0, 3});
    EXPECT_TRUE(impair_packet(swap, pkt(1)).empty());
    auto pair = impair_packet(swap, pkt(2));
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].seq, 2);
    EXPECT_EQ(pair[1].seq, 1);
}
