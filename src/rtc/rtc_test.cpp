/*
 * Runs pairs of real transports against each other and checks negotiation, the glare rule, the
 * message and file channels, the end of a peer-left hold and news from replaced connections. A
 * test starts an operation through net.run, or through co_spawn when two must overlap, then polls
 * with net.wait_for, because connections and messages arrive later than the call that caused them.
 * Where a test needs a connection to misbehave, it replaces make_connection in the transport's
 * inner state, which must happen before connect_to creates the connection. The glare table alone
 * calls the rule directly, with no connections.
 */
#include "rtc/rtc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>

#include "rtc/rtc_test_support.hpp"

using namespace mirun::rtc;
using namespace mirun::rtc::testing;
using namespace std::chrono_literals;
namespace base = mirun::base;

namespace {

// Collects file events until at least the wanted number is there or the wait gives up. The wait's
// result is ignored, so the caller must check the size itself.
std::vector<FileEvent> drain_files(Net& net, Side& s, size_t want) {
    std::vector<FileEvent> got;
    // The inner loop empties the queue before the count is compared, so the result can exceed what
    // was asked: with four wanted and five queued it returns five, and the caller's equality check
    // fails.
    net.wait_for([&] {
        while (auto e = s.file_rx.try_recv()) got.push_back(*e);
        return got.size() >= want;
    });
    return got;
}

// Needs a pair that is connected on both sides. An ASSERT here leaves only this function, not the
// test that called it, so a test's later lines would still run.
void exchange_both_ways(Net& net, Side& a, Side& b) {
    // The first pass sends from a to b, the second from b to a, so each channel is proved in both
    // directions.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        nlohmann::json payload{{"type", "layout"}, {"n", 7}};
        // The send goes through net.run because the handle's operations belong on its executor,
        // not on the test's thread.
        EXPECT_TRUE(net.run([&]() -> Task<bool> { co_return from->rtc.send_signal_json(to->id, payload); }));
        std::optional<AppMessage> got;
        // try_recv takes the message off the queue, so the predicate has to keep it in got;
        // receiving again after the wait would find it gone.
        net.wait_for([&] { return (got = to->app_rx.try_recv()).has_value(); });
        ASSERT_TRUE(got) << "no app message " << from->id << " -> " << to->id;
        EXPECT_EQ(got->peer, from->id);
        EXPECT_EQ(got->value, payload);

        std::string hash(64, 'c');
        std::vector<uint8_t> chunk(16384, 9);
        net.run([&]() -> Task<bool> {
            // The announced size is the sum of the two chunks below: 16384 + 3616 = 20000.
            bool ok = from->rtc.send_file_text(to->id, nlohmann::json{{"t", "begin"}, {"hash", hash}, {"size", 20000}}.dump());
            // The &= does not short-circuit, so the remaining parts are sent even after one fails.
            // The combined result is not checked here; a lost part shows up as a missing event
            // below.
            ok &= from->rtc.send_file_chunk(to->id, chunk);
            ok &= from->rtc.send_file_chunk(to->id, std::span(chunk).first(3616));
            ok &= from->rtc.send_file_text(to->id, nlohmann::json{{"t", "end"}, {"hash", hash}}.dump());
            co_return ok;
        });
        // Begin, two chunks and end make four events, and the checks by index also prove that they
        // arrive in the order they were sent.
        auto events = drain_files(net, *to, 4);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], FileEvent(file_event::Begin{from->id, hash, 20000}));
        EXPECT_EQ(std::get<file_event::Chunk>(events[1]).data.size(), 16384u);
        EXPECT_EQ(std::get<file_event::Chunk>(events[2]).data.size(), 3616u);
        EXPECT_EQ(events[3], FileEvent(file_event::End{from->id, hash}));
    }
}

}  // namespace

// Only alice offers, so the first description she sent is the offer and bob's first is the answer.
// Both are held to the same checks on line endings, codecs and section order.
TEST(RtcConnect, TwoTransportsConnectAndExchange) {
    Net net;
    Side& a = net.add("alice");
    Side& b = net.add("bob");
    auto r = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
    ASSERT_TRUE(r) << r.error().text();
    // Each side reports its own connection, and neither report implies the other, so both are
    // awaited before anything is exchanged.
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));
    EXPECT_TRUE(net.saw_text("alice", "bob", "Connected"));
    EXPECT_TRUE(net.saw_text("bob", "alice", "Connected"));
    // Alice's first candidates overtake her offer, so bob's record may already exist (reuse=true).
    EXPECT_TRUE(net.saw_text("bob", "alice", "offer受信 reuse=false sig=Stable conn=New glare=false") ||
                net.saw_text("bob", "alice", "offer受信 reuse=true sig=Stable conn=New glare=false"));

    ASSERT_FALSE(a.sent_sdp.empty());
    ASSERT_FALSE(b.sent_sdp.empty());
    for (const auto& sdp : {a.sent_sdp[0], b.sent_sdp[0]}) {
        // SDP lines end in CRLF, so each line feed must have a carriage return just before it.
        for (size_t i = sdp.find('\n'); i != std::string::npos; i = sdp.find('\n', i + 1)) ASSERT_EQ(sdp[i - 1], '\r');
        auto video = sdp.find("m=video");
        ASSERT_NE(video, std::string::npos);
        // The search starts at the video section so that a session-level c= line is not taken
        // instead.
        auto c = sdp.find("\r\nc=", video);
        // Starting at c + 2 steps over the CRLF in front of the c= line, so eol is the end of that
        // line. The 13 characters from there are two line ends of 2 and the 9 of b=AS:4000, which
        // proves that the bandwidth line follows directly.
        auto eol = sdp.find("\r\n", c + 2);
        EXPECT_EQ(sdp.substr(eol, 13), "\r\nb=AS:4000\r\n");
        EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
                  std::string::npos);
        EXPECT_NE(sdp.find("a=rtpmap:111 OPUS/48000/2\r\n"), std::string::npos);
        // Candidates name their section by index, so the order of the sections matters; the RTX
        // check below also takes m=audio as the end of the video section.
        EXPECT_LT(video, sdp.find("m=audio"));
        // Lost video is resent on its own stream: an RTX payload for H.264 in the video section.
        const auto audio = sdp.find("m=audio");
        const auto rtx = sdp.find(" rtx/90000\r\n", video);
        // A missing RTX line gives npos, the largest value, so this one check fails both when
        // there is none and when it stands only in the audio section.
        ASSERT_LT(rtx, audio) << sdp;
        // Takes the number between the last colon before the match and the match itself. In
        // "a=rtpmap:97 rtx/90000" the colon is at 8 and the space at 11, so substr(9, 2) gives
        // "97", which must then be tied to payload 102 by its apt parameter.
        const auto rtx_pt = sdp.substr(sdp.rfind(':', rtx) + 1, rtx - sdp.rfind(':', rtx) - 1);
        EXPECT_NE(sdp.find(fmt::format("a=fmtp:{} apt=102\r\n", rtx_pt), video), std::string::npos) << sdp;
    }
    // Compared as one string, so the order of the feedback lines counts as well as their presence.
    // Only the offer is checked for this.
    EXPECT_NE(a.sent_sdp[0].find("a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\n"
                                 "a=rtcp-fb:102 nack pli\r\n"),
              std::string::npos);
    exchange_both_ways(net, a, b);
}

// Drives keeps_own_offer with made-up records. The rows show that an own offer is kept only when
// our id sorts before the peer's, an offer is being made or is out, and it is recent enough.
TEST(RtcGlare, OnlyTheSideWithTheLargerIdYields) {
    // One instant serves both the records and the calls, so each age is exact however slowly the
    // test runs.
    const auto now = std::chrono::steady_clock::now();
    // Without an age offer_started_at stays unset, which stands for a record that never began an
    // offer.
    auto entry = [&](bool making, std::optional<std::chrono::seconds> age) {
        impl::PeerEntry e;
        e.making_offer = making;
        if (age) e.offer_started_at = now - *age;
        return e;
    };
    // Rows that differ in one respect pin the rule down: an offer that is out counts at 2 seconds
    // and no longer at 11, and a recent start time alone does not count when the state is
    // HaveRemoteOffer.
    struct Case {
        const char* what;
        const char* self;
        const char* from;
        impl::PeerEntry entry;
        SigState sig;
        bool keeps;
    } cases[] = {
        {"smaller id, offer being made", "0a1b2c3d", "9f000000", entry(true, 0s), SigState::Stable, true},
        {"smaller id, offer out", "0a1b2c3d", "9f000000", entry(false, 2s), SigState::HaveLocalOffer, true},
        {"digits sort before letters", "9fffffff", "a0000000", entry(true, 0s), SigState::Stable, true},
        {"larger id yields", "9f000000", "0a1b2c3d", entry(true, 0s), SigState::HaveLocalOffer, false},
        {"an offer older than the window was lost", "0a1b2c3d", "9f000000", entry(false, 11s),
         SigState::HaveLocalOffer, false},
        {"no own offer", "0a1b2c3d", "9f000000", entry(false, std::nullopt), SigState::Stable, false},
        {"answering the peer is no offer of ours", "0a1b2c3d", "9f000000", entry(false, 1s),
         SigState::HaveRemoteOffer, false},
    };
    for (const auto& c : cases) EXPECT_EQ(impl::keeps_own_offer(c.self, c.from, c.entry, c.sig, now), c.keeps) << c.what;
}

// Both sides offer at once: the larger id yields, the smaller keeps its offer, and the pair
// connects on the first try instead of both rebuilding and answering dead connections.
TEST(RtcConnect, SimultaneousOffersConnectWithoutRepair) {
    Net net;
    Side& a = net.add("0a1b2c3d");
    Side& b = net.add("9f000000");
    // Both connects are spawned before either is waited for. Running them one after the other
    // would let the first offer arrive before the second was begun, and the offers might never
    // cross.
    auto fa = asio::co_spawn(net.io(), a.rtc.connect_to(b.id), asio::use_future);
    auto fb = asio::co_spawn(net.io(), b.rtc.connect_to(a.id), asio::use_future);
    EXPECT_TRUE(fa.get());
    EXPECT_TRUE(fb.get());
    ASSERT_TRUE(net.wait_for([&] { return net.connected(a.id, b.id) && net.connected(b.id, a.id); }));
    // The side with the smaller id must never yield, whatever the timing.
    EXPECT_FALSE(net.saw_text(a.id, b.id, "offer glare → PC再構築（polite yield）"));
    // How far the offers cross depends on timing, so either trace is accepted: a ignoring b's
    // offer, or b giving up its own for a's.
    EXPECT_TRUE(net.saw_text(a.id, b.id, "offer glare → 相手の offer を無視（impolite・自分の offer を優先）") ||
                net.saw_text(b.id, a.id, "offer glare → PC再構築（polite yield）"));
    // Neither side may have removed the other or asked for an ICE restart; a pair that connected
    // only after a repair would fail here.
    for (const auto* id : {&a.id, &b.id}) {
        EXPECT_EQ(net.count_removed(*id, *id == a.id ? b.id : a.id), 0u);
        for (const auto& s : net.statuses(*id)) EXPECT_FALSE(std::holds_alternative<rtc_status::IceRestart>(s));
    }
    exchange_both_ways(net, a, b);
}

namespace {

// The stack's connection, each call passed on: the wrappers below change one thing about it.
class ForwardingConnection : public PeerConnection {
public:
    explicit ForwardingConnection(std::shared_ptr<PeerConnection> real) : real_(std::move(real)) {}
    void create_offer(bool ice_restart, Done<std::string> done) override { real_->create_offer(ice_restart, std::move(done)); }
    void create_answer(Done<std::string> done) override { real_->create_answer(std::move(done)); }
    void set_local_description(SdpType t, const std::string& sdp, Done<void> done) override {
        real_->set_local_description(t, sdp, std::move(done));
    }
    void set_remote_description(SdpType t, const std::string& sdp, Done<void> done) override {
        real_->set_remote_description(t, sdp, std::move(done));
    }
    std::optional<std::string> local_description() const override { return real_->local_description(); }
    std::optional<std::string> remote_description() const override { return real_->remote_description(); }
    std::expected<void, std::string> add_ice_candidate(unsigned mline, const std::string& c) override {
        return real_->add_ice_candidate(mline, c);
    }
    ConnState connection_state() const override { return real_->connection_state(); }
    SigState signaling_state() const override { return real_->signaling_state(); }
    std::shared_ptr<DataChannel> signal_channel() const override { return real_->signal_channel(); }
    std::shared_ptr<DataChannel> file_channel() const override { return real_->file_channel(); }
    std::expected<void, std::string> write_sample(const Bytes& au, uint64_t ns) override { return real_->write_sample(au, ns); }
    std::expected<void, std::string> send_pli() override { return real_->send_pli(); }
    bool use_video_payload_type(int pt) override { return real_->use_video_payload_type(pt); }
    void video_stats(Done<VideoLinkStats> done) override { real_->video_stats(std::move(done)); }
    void set_retransmission_wait(std::chrono::milliseconds w) override { real_->set_retransmission_wait(w); }
    void set_resend_limits(uint64_t bps, std::chrono::milliseconds rtt) override {
        real_->set_resend_limits(bps, rtt);
    }
    std::optional<uint64_t> rtcp_received() const override { return real_->rtcp_received(); }
    void close(std::function<void()> done) override { real_->close(std::move(done)); }

protected:
    // Protected so that a wrapper can reach the real connection directly, past its own overrides.
    std::shared_ptr<PeerConnection> real_;
};

// Its local description hidden while `hide` is set: what the offer paths see when applying a
// description leaves nothing to read back.
class HiddenLocalDescription final : public ForwardingConnection {
public:
    HiddenLocalDescription(std::shared_ptr<PeerConnection> real, std::shared_ptr<std::atomic<bool>> hide)
        : ForwardingConnection(std::move(real)), hide_(std::move(hide)) {}
    // The flag is read on every call, so flipping it takes effect on a connection that already
    // exists.
    std::optional<std::string> local_description() const override {
        return *hide_ ? std::nullopt : real_->local_description();
    }

private:
    // Shared with the test, which flips it between negotiations, and atomic because the test's
    // thread writes it while the connection may be read on another.
    std::shared_ptr<std::atomic<bool>> hide_;
};

// Its offer made only once the connection has been closed: an own offer that the peer's crossing
// offer overtook, as a loaded machine has it.
class OfferAfterClose final : public ForwardingConnection {
public:
    using ForwardingConnection::ForwardingConnection;
    // Nothing is started here; the request waits in held_ until close. The closure holds its own
    // reference to the real connection, so it does not depend on this wrapper, and it is mutable
    // because it moves done out when it runs.
    void create_offer(bool ice_restart, Done<std::string> done) override {
        held_ = [real = real_, ice_restart, done = std::move(done)]() mutable {
            real->create_offer(ice_restart, std::move(done));
        };
    }
    // The held offer starts once the real connection has closed and before the closer is told, so
    // its outcome belongs to a connection already gone. The exchange empties held_, so a second
    // close cannot start the same offer again.
    void close(std::function<void()> done) override {
        real_->close([offer = std::exchange(held_, {}), done = std::move(done)] {
            if (offer) offer();
            done();
        });
    }

private:
    // Holds a single request: a second create_offer before close would replace the first, whose
    // done would then never be called.
    std::function<void()> held_;
};

}  // namespace

// An offer that leaves no local description behind is a failure: nothing goes out and the peer
// stays open to the next negotiation, for the first offer and for an ICE-restart offer alike.
TEST(RtcConnect, OfferWithoutLocalDescriptionFailsAndKeepsThePeerNegotiable) {
    Net net;
    // Starts hidden, so the very first offer fails; the test then shows the description for a
    // normal connect and hides it again for the restart.
    auto hide = std::make_shared<std::atomic<bool>>(true);
    Side& a = net.add("alice");
    // Only alice's connections are wrapped, and the hook is set before her first connect_to, since
    // a connection made earlier would not be covered. A failed creation is passed on unwrapped.
    impl::Access::inner(a.rtc)->make_connection = [hide](PeerSetup s, PeerEvents e, Post p)
        -> std::expected<std::shared_ptr<PeerConnection>, std::string> {
        auto real = PeerConnection::create(std::move(s), std::move(e), std::move(p));
        if (!real) return real;
        return std::make_shared<HiddenLocalDescription>(*real, hide);
    };
    net.add("bob");
    // Dereferences the record without a check, so it relies on the failed offer having left bob's
    // record in place.
    auto making_offer = [&] { return net.run([&]() -> Task<bool> { co_return peer_entry(a.rtc, "bob")->making_offer; }); };

    auto first = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
    EXPECT_FALSE(first);
    // If the flag stayed set, alice, whose id sorts before bob's, would treat his next offer as
    // glare and ignore it while her own still counted as recent.
    EXPECT_FALSE(making_offer());
    EXPECT_TRUE(a.sent_sdp.empty());

    *hide = false;
    auto second = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));

    *hide = true;
    auto restart =
        net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.make_ice_restart_offer("bob"); });
    EXPECT_FALSE(restart);
    EXPECT_FALSE(making_offer());
    // The one description is the offer of the second connect; the failed restart added nothing.
    EXPECT_EQ(a.sent_sdp.size(), 1u);
}

// The yielding side's own offer, overtaken by the peer's, is dropped rather than sent from the
// connection being closed, and its connect is no failure: the peer's offer connects the pair.
TEST(RtcConnect, AnOwnOfferOvertakenByThePeersIsDroppedAndNoFailure) {
    Net net;
    Side& a = net.add("0a1b2c3d");
    Side& b = net.add("9f000000");
    // Counts the connections b has made, so that the hook can tell the first from those that
    // replace it.
    auto made = std::make_shared<std::atomic<int>>(0);
    impl::Access::inner(b.rtc)->make_connection =
        [made](PeerSetup s, PeerEvents e,
               Post p) -> std::expected<std::shared_ptr<PeerConnection>, std::string> {
        auto real = PeerConnection::create(std::move(s), std::move(e), std::move(p));
        // fetch_add returns the count before the increment: 0 for the first connection, which gets
        // wrapped, and 1 or more for later ones, which stay real. The connection that replaces the
        // first has to negotiate normally for the pair to connect.
        if (!real || made->fetch_add(1) > 0) return real;
        return std::make_shared<OfferAfterClose>(*real);
    };
    // Spawned rather than run to its end: this offer is made only when its connection closes, and
    // that takes the peer's offer, which is sent further down.
    auto own = asio::co_spawn(net.io(), b.rtc.connect_to(a.id), asio::use_future);
    // Once b has a record its own connect is under way, so the offer from a that follows meets it
    // instead of arriving at an idle side.
    ASSERT_TRUE(net.wait_for([&] { return peer_entry(b.rtc, a.id) != nullptr; }));
    auto peers =
        net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to(b.id); });
    ASSERT_TRUE(peers) << peers.error().text();
    ASSERT_TRUE(net.wait_for([&] { return net.connected(a.id, b.id) && net.connected(b.id, a.id); }));
    // A bounded wait makes a connect that never finishes fail the test; get alone would block for
    // good.
    ASSERT_EQ(own.wait_for(10s), std::future_status::ready);
    auto result = own.get();
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_TRUE(net.saw_text(b.id, a.id, "offer glare → PC再構築（polite yield）"));
    EXPECT_EQ(b.sent_sdp.size(), 1u);    // its answer only
    std::this_thread::sleep_for(300ms);  // an offer sent late would reach alice within this
    EXPECT_FALSE(net.saw_text(a.id, b.id, "offer glare → PC再構築（polite yield）"));
    EXPECT_EQ(net.count_removed(a.id, b.id), 0u);
    exchange_both_ways(net, a, b);
}

// The same pair split over two processes, signalling relayed through a socket between them.
TEST(RtcConnect, TwoProcesses) {
    // The test body serves both processes: the variable is set only for the child, which plays
    // bob, echoes one message and returns before the code that forks.
    if (auto fd = base::env::value("MIRUN_RTC_PEER_FD")) {
        Net net;
        Side& b = net.add("bob");
        net.link_remote(std::stoi(*fd));
        ASSERT_TRUE(net.wait_for([&] { return net.connected("bob", "alice"); }));
        std::optional<AppMessage> got;
        ASSERT_TRUE(net.wait_for([&] { return (got = b.app_rx.try_recv()).has_value(); }));
        EXPECT_EQ(got->peer, "alice");
        // The value goes back unchanged, so the other process can compare it with what it sent.
        EXPECT_TRUE(net.run([&]() -> Task<bool> { co_return b.rtc.send_signal_json("alice", got->value); }));
        std::this_thread::sleep_for(1s);  // let the echo leave before the connection closes
        return;
    }
    int fds[2];
    // socketpair without SOCK_CLOEXEC leaves the descriptors open across exec, so the child can
    // use its end by the number passed in the environment.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A forked child has only the calling thread, so it goes straight to exec and builds its
    // transport in a fresh process image.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The link gives the running binary's own path, so the child runs the same build wherever
        // the test was started from.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::setenv("MIRUN_RTC_PEER_FD", std::to_string(fds[1]).c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=RtcConnect.TwoProcesses", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    {
        // The inner block ends this Net before the parent blocks in waitpid.
        Net net;
        Side& a = net.add("alice");
        net.link_remote(fds[0]);
        auto r = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
        ASSERT_TRUE(r);
        ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob"); }));
        // The process id makes the payload differ between runs, and the comparison below covers
        // the whole path out and back.
        nlohmann::json payload{{"type", "ping"}, {"pid", ::getpid()}};
        EXPECT_TRUE(net.run([&]() -> Task<bool> { co_return a.rtc.send_signal_json("bob", payload); }));
        std::optional<AppMessage> echo;
        ASSERT_TRUE(net.wait_for([&] { return (echo = a.app_rx.try_recv()).has_value(); }));
        EXPECT_EQ(echo->peer, "bob");
        EXPECT_EQ(echo->value, payload);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed check in the child gives its test run a nonzero exit status, which fails the parent
    // too. WIFEXITED comes first because the exit status has a meaning only after a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A participant that ends its side of a connection tells the other at once: the other's hold on a
// peer the service reported gone ends as soon as the channel closes, not when the path times out.
TEST(RtcPeerLeft, TheOtherSidesCloseEndsTheHoldAtOnce) {
    Net net;
    Side& a = net.add("alice");
    net.add("bob");
    auto r = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));
    Side& b = net.side("bob");
    // False means that bob still holds alice because the channel works. Without this hold the
    // removal awaited below would prove nothing about the close.
    EXPECT_FALSE(net.run([&]() -> Task<bool> { co_return co_await b.rtc.on_peer_left("alice"); }));
    const auto closed = std::chrono::steady_clock::now();
    // Only alice's side is closed by a call; bob has to learn of it from the connection itself.
    net.run([&]() -> Task<> { co_await a.rtc.close_peer("bob"); });
    // Far below the tens of seconds a silent path takes to be declared dead.
    ASSERT_TRUE(net.wait_for([&] { return net.count_removed("bob", "alice") == 1; }, 10s));
    // The removal status is not enough on its own: the record must be gone as well.
    EXPECT_FALSE(net.run([&]() -> Task<bool> { co_return b.rtc.has_peer("alice"); }));
    std::printf("the hold ended %lld ms after the close\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - closed).count()));
}

// A connection that the record no longer holds may still report a failure late (its path was
// dying when it was replaced): that news must not restart or close the connection that replaced it.
TEST(RtcRepair, ALateFailureOfAReplacedConnectionLeavesTheNewOneAlone) {
    Net net;
    Side& a = net.add("alice");
    // Keeps the state callback of each connection in the order they were made, so the test can
    // later speak for the first one.
    auto hooks = std::make_shared<std::vector<std::function<void(ConnState)>>>();
    // Keeps every connection alive after its record is gone, so the late report is not ignored
    // merely because the object was destroyed.
    auto kept = std::make_shared<std::vector<std::shared_ptr<PeerConnection>>>();
    impl::Access::inner(a.rtc)->make_connection = [hooks, kept](PeerSetup s, PeerEvents e, Post p)
        -> std::expected<std::shared_ptr<PeerConnection>, std::string> {
        // Copied before the events are moved into create, after which e no longer reliably holds
        // the callback.
        hooks->push_back(e.connection_state);
        auto real = PeerConnection::create(std::move(s), std::move(e), std::move(p));
        if (real) kept->push_back(*real);
        return real;
    };
    net.add("bob");
    auto connect = [&] {
        auto r = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));
    };
    connect();
    Side& b = net.side("bob");
    // Both sides forget the connection before the second connect, so it makes a new one instead of
    // negotiating again on the old.
    net.run([&]() -> Task<> { co_await a.rtc.close_peer("bob"); });
    net.run([&]() -> Task<> { co_await b.rtc.close_peer("alice"); });
    connect();
    // The front entry is the replaced connection only if at least one more was made after it.
    ASSERT_GE(hooks->size(), 2u);
    net.run([&]() -> Task<> {
        // Reports the failure through the first connection's own callback, on the network's side
        // through net.run, as if its path had just died.
        hooks->front()(ConnState::Failed);
        co_return;
    });
    // There is no event to poll for when nothing should happen, so a fixed pause gives a wrongly
    // started restart or close time to show.
    std::this_thread::sleep_for(500ms);
    for (const auto& s : net.statuses("alice")) EXPECT_FALSE(std::holds_alternative<rtc_status::IceRestart>(s));
    EXPECT_TRUE(net.connected("alice", "bob"));
    EXPECT_TRUE(net.run([&]() -> Task<bool> { co_return a.rtc.has_peer("bob"); }));
}
