/*
 * Drives the transfer code without a network: the tests play the peer by feeding channel events
 * and read outgoing requests from the signal client's queue. The fixture supplies a small real
 * video and its hash, and the usual path is offer, request, begin, chunks, then the check of the
 * finished file. Because the transfer record and the session clock are shared by the whole
 * process, each test starts from a reset record and leaves the clock at normal speed. Time limits
 * are tested by speeding up that clock or by moving a stored time back.
 */
#include "app/room_bg/video_xfer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/room_bg/test_videos.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/room_bg/video_play.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/clock.hpp"
#include "signal/client.hpp"

namespace mirun::app::room_bg {
namespace {

namespace fs = std::filesystem;
namespace fe = rtc::file_event;

// The temporary directory is the first member, so it is created before the state and removed after
// it.
struct Xfer : ::testing::Test {
    app::testing::TempDataDir data;
    std::shared_ptr<SharedState> st = std::make_shared<SharedState>();
    std::optional<base::Channel<signal::Outgoing>::Receiver> out;
    std::vector<uint8_t> video;
    std::string hash;

    Xfer() {
        auto [tx, rx] = base::make_channel<signal::Outgoing>();
        out.emplace(std::move(rx));
        *st->session.signal.lock() = std::make_shared<signal::SignalClient>("me", std::move(tx));
        *st->session.my_user_id.lock() = "me";
        // The record is static and outlives a test, so leftovers of an earlier one must go first.
        reset_video_transfers(*st);
        const fs::path f = data.root() / "v.mp4";
        EXPECT_TRUE(testing::make_video(f, "32x32", 1, 10));
        video = testing::read_bytes(f);
        hash = video_hash_hex(video);
    }
    ~Xfer() override {
        reset_video_transfers(*st);
        // A test that fails halfway would otherwise leave its speed to the tests after it.
        base::session_clock().set_speed(1.0);
    }
    // Only places the offer in the state. No request goes out until on_offered_video or
    // request_room_bg_video is called.
    void offer(const std::string& peer, std::string h, uint64_t size) {
        (*st->room_bg.roombg_candidates.lock())[peer] = RoomBgCandidate{"P", "data:image/png;base64,AAAA", RoomBgVideoMeta{h, size, 32, 32, 1000}};
    }
    // Empties the queue, so each call returns only what was sent since the one before.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> r;
        while (auto m = out->try_recv()) r.push_back(nlohmann::json::parse(m->text));
        return r;
    }
    void feed(rtc::FileEvent e) { on_file_channel_message(st, std::move(e)); }
    bool receiving(const std::string& peer) { return lock_video_xfer_state()->incoming.contains(peer); }
};

TEST_F(Xfer, AnOfferedVideoIsAskedForOnceAndRetriedThreeTimesThirtySecondsApart) {
    base::session_clock().set_speed(1000);  // 30 s of session time in 30 ms
    offer("p1", hash, video.size());
    on_offered_video(*st, "p1");
    auto first = requests();
    ASSERT_EQ(first.size(), 1u);
    // Both sides are nlohmann::json, which sorts its keys, so the comparison covers the content
    // and not the key order on the wire.
    EXPECT_EQ(first[0].dump(), nlohmann::json({{"hash", hash}, {"to", "p1"}, {"type", "roombgv-req"}}).dump());
    // The tracker's own send times: a clock read after the call would shorten the first gap.
    const auto sent_at = [&] { return lock_video_xfer_state()->requests.at(hash).last_sent; };
    std::vector<base::Clock::time_point> sent{sent_at()};
    // 300 s would leave room for about ten requests 30 s apart, so stopping at three is the work
    // of the limit and not of the time running out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);  // 300 s session time
    while (std::chrono::steady_clock::now() < until) {
        request_room_bg_video(*st, "p1");
        if (!requests().empty()) sent.push_back(sent_at());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The list starts with the request made by on_offered_video, so the loop adds only two.
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], std::chrono::seconds(30));
    EXPECT_EQ(lock_video_xfer_state()->requests.at(hash).tries, 3u);

    reset_video_transfers(*st);
    request_room_bg_video(*st, "p1");
    EXPECT_EQ(requests().size(), 1u) << "a room join starts the count afresh";
}

// Each case sets up one reason for refusal while the offer from p1 stays in place. What a case
// changed is undone before the next, so that no case passes because of an earlier one.
TEST_F(Xfer, RefusedRequests) {
    offer("p1", hash, video.size());
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"own id", [&] { *st->session.my_user_id.lock() = "p1"; }},
        {"policy block", [&] { RememberedRoomBg r; r.recv_policy = "block"; *st->room_bg.remembered_room_bg.lock() = r; }},
        {"confirm, not selected", [&] { RememberedRoomBg r; r.recv_policy = "confirm"; *st->room_bg.remembered_room_bg.lock() = r; }},
        {"not connected", [&] { st->session.signal.lock()->reset(); }},
        {"rejected", [&] { lock_video_xfer_state()->rejected.insert(hash); }},
        {"already cached", [&] { write_temp_file(*video_cache_path(hash), video); }},
    };
    for (const auto& c : cases) {
        // A copy of the pointer keeps the client alive while the "not connected" case empties the
        // shared one.
        auto saved_signal = *st->session.signal.lock();
        c.setup();
        request_room_bg_video(*st, "p1");
        EXPECT_TRUE(requests().empty()) << c.name;
        *st->session.my_user_id.lock() = "me";
        st->room_bg.remembered_room_bg.lock()->reset();
        *st->session.signal.lock() = saved_signal;
        // Clears the rejected hash, and would also clear a request entry whose 30 s wait could
        // hide a failure in the next case.
        reset_video_transfers(*st);
        std::error_code ec;
        fs::remove(*video_cache_path(hash), ec);
    }
}

// Walks one peer through the ways a transfer can fail to open or can end. Dropping a transfer
// leaves its request entry in place, so the single request serves the later begins until the offer
// changes.
TEST_F(Xfer, OnlyASolicitedBeginOpensATransfer) {
    offer("p1", hash, video.size());
    feed(fe::Begin{"p1", hash, video.size()});
    EXPECT_FALSE(receiving("p1")) << "not asked for";
    request_room_bg_video(*st, "p1");
    feed(fe::Begin{"p1", hash, video.size() + 1});
    EXPECT_FALSE(receiving("p1")) << "size differs from the offer";
    feed(fe::Begin{"p2", hash, video.size()});
    EXPECT_FALSE(receiving("p2")) << "the request went to another owner";
    feed(fe::Begin{"p1", hash, video.size()});
    ASSERT_TRUE(receiving("p1"));

    feed(fe::Chunk{"p1", std::vector<uint8_t>(video.begin(), video.begin() + 100)});
    // With 100 bytes already received, a begin that merely continued would show a current of 100
    // here.
    feed(fe::Begin{"p1", hash, video.size()});
    EXPECT_EQ(room_bg_video_status().current, 0u) << "a second begin starts from zero";
    feed(fe::Chunk{"p1", std::vector<uint8_t>(video.size() + 1, 0)});
    EXPECT_FALSE(receiving("p1")) << "more than announced";

    feed(fe::Begin{"p1", hash, video.size()});
    feed(fe::Abort{"p1", hash});
    EXPECT_FALSE(receiving("p1"));
    feed(fe::Begin{"p1", hash, video.size()});
    // The hash is well formed but not the one of the begin, so the data is discarded without
    // reaching the check thread.
    feed(fe::End{"p1", std::string(64, 'f')});
    EXPECT_FALSE(receiving("p1")) << "an end of another hash discards";

    feed(fe::Begin{"p1", hash, video.size()});
    offer("p1", std::string(64, 'e'), 10);
    // Also drops the request for the old hash and sends one for the new, which is why the begin
    // below, with the new hash and size 10, matches.
    on_offered_video(*st, "p1");
    EXPECT_FALSE(receiving("p1")) << "the owner now offers another video";
    feed(fe::Begin{"p1", std::string(64, 'e'), 10});
    forget_peer_videos("p1");
    EXPECT_FALSE(receiving("p1"));
    EXPECT_TRUE(lock_video_xfer_state()->requests.empty()) << "the owner left";
}

// Calls finish_video_transfer directly, so the check runs on the test's thread and its results can
// be read right after it returns.
TEST_F(Xfer, AFinishedTransferIsVerifiedBeforeItIsCached) {
    const auto cached = [&] { return fs::exists(*video_cache_path(hash)); };
    auto flipped = video;
    // One changed bit keeps the size right, so only the hash can catch it; the copy without its
    // last byte fails on the size.
    flipped[flipped.size() / 2] ^= 1;
    auto short_end = std::vector<uint8_t>(video.begin(), video.end() - 1);
    for (auto* bad : {&flipped, &short_end}) {
        // Entered by hand, so that the removal of the request can be seen below.
        lock_video_xfer_state()->requests[hash] = VideoRequest{"p1", video_clock_now(), 1};
        finish_video_transfer(IncomingVideo{hash, *bad, video.size(), {}}, "p1", st);
        EXPECT_FALSE(cached());
        EXPECT_EQ(st->room_bg.roombg_video.lock()->last_error, "hash-mismatch");
        // Holds the lock to the end of the loop body. It must be taken after
        // finish_video_transfer, which locks the same mutex.
        auto x = lock_video_xfer_state();
        EXPECT_TRUE(x->rejected.contains(hash));
        EXPECT_FALSE(x->requests.contains(hash));
    }
    offer("p1", hash, video.size());
    request_room_bg_video(*st, "p1");
    EXPECT_TRUE(requests().empty()) << "rejected until the next room join";

    reset_video_transfers(*st);
    // Read only now because the two failures above have raised the number as well.
    const uint64_t version = st->room_bg.roombg_generation.load();
    finish_video_transfer(IncomingVideo{hash, video, video.size(), {}}, "p1", st);
    EXPECT_TRUE(cached());
    EXPECT_EQ(video_hash_hex(testing::read_bytes(*video_cache_path(hash))), hash);
    EXPECT_EQ(st->room_bg.roombg_video.lock()->cached, 1u);
    EXPECT_EQ(st->room_bg.roombg_generation.load(), version + 1);
    for (const auto& e : fs::directory_iterator(*video_cache_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << e.path();

    const std::string text = "not a video";
    const std::vector<uint8_t> junk(text.begin(), text.end());
    const std::string junk_hash = video_hash_hex(junk);
    // Size and hash are right here, so the file passes the first check and is refused by the
    // probe.
    finish_video_transfer(IncomingVideo{junk_hash, junk, junk.size(), {}}, "p1", st);
    EXPECT_EQ(st->room_bg.roombg_video.lock()->last_error, "open-failed");
    EXPECT_FALSE(fs::exists(*video_cache_path(junk_hash)));
    for (const auto& e : fs::directory_iterator(*video_cache_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << "a failed receive leaves nothing";
}

// Two sends with different hashes show that only the one no longer offered is cancelled; then
// nullopt cancels the other too.
TEST_F(Xfer, SendsOfAWithdrawnVideoAreCancelled) {
    auto keep = std::make_shared<std::atomic<bool>>(false), stop = std::make_shared<std::atomic<bool>>(false);
    {
        // The block releases the lock before cancel_stale_video_sends takes it.
        auto x = lock_video_xfer_state();
        x->outgoing["a"] = OutgoingVideo{hash, keep};
        x->outgoing["b"] = OutgoingVideo{std::string(64, 'c'), stop};
    }
    cancel_stale_video_sends(hash);
    EXPECT_FALSE(keep->load());
    EXPECT_TRUE(stop->load());
    cancel_stale_video_sends(std::nullopt);
    EXPECT_TRUE(keep->load());
    EXPECT_TRUE(lock_video_xfer_state()->outgoing.empty());
}

TEST_F(Xfer, StalledTransfersExpireInTheTick) {
    offer("p1", hash, video.size());
    request_room_bg_video(*st, "p1");
    feed(fe::Begin{"p1", hash, video.size()});
    ASSERT_TRUE(receiving("p1"));
    // A transfer that has just begun must survive the tick, so the expiry below comes from the
    // moved time alone.
    roombg_video_tick(st);
    EXPECT_TRUE(receiving("p1"));
    // Only the time of the last chunk moves back by 20 s; the opening time stays, so it is the
    // idle limit that ends the transfer and not the overall one.
    lock_video_xfer_state()->incoming.at("p1").last_chunk -= std::chrono::seconds(20);
    roombg_video_tick(st);
    EXPECT_FALSE(receiving("p1"));
    EXPECT_EQ(st->room_bg.roombg_video.lock()->last_error, "timeout");
}

// A byte a second keeps the idle check quiet; the whole transfer still has its limit, so the
// reserved room goes.
TEST_F(Xfer, ATransferThatTricklesExpiresAtItsOverallLimit) {
    // Only announced and reserved; the loop below delivers a byte at a time and never comes near
    // it.
    constexpr uint64_t kLargest = 8'000'000;
    offer("p1", hash, kLargest);
    request_room_bg_video(*st, "p1");
    base::session_clock().set_speed(1000);  // a session second per real millisecond
    feed(fe::Begin{"p1", hash, kLargest});
    const auto opened = video_clock_now();
    // The bound of 600 s, about 0.6 s of real time, ends the loop even if the transfer never
    // expires.
    while (receiving("p1") && video_clock_now() - opened < std::chrono::seconds(600)) {
        // Each byte renews last_chunk, which leaves only the opening time to end the transfer.
        feed(fe::Chunk{"p1", std::vector<uint8_t>{0}});
        roombg_video_tick(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(receiving("p1"));
    EXPECT_GE(video_clock_now() - opened, kMaxReceiveTime);
    EXPECT_EQ(st->room_bg.roombg_video.lock()->last_error, "timeout");
}

// The file comes from a pipe that nobody writes yet: while its read waits, the session's other
// work must still run, so the read is not on the session's thread.
TEST_F(Xfer, TheSenderReadsItsFileOffTheSessionsThread) {
    const fs::path pipe = data.root() / "slow.mp4";
    // Opening a named pipe for reading blocks until a writer opens it, which makes the read hang
    // for as long as the test wants.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    boost::asio::io_context session;
    boost::asio::thread_pool pool(1);
    // Keeps run() from returning while the file is being read and the session has nothing else to
    // do.
    auto work = boost::asio::make_work_guard(session);
    std::jthread runner([&] { session.run(); });
    auto cancel = std::make_shared<std::atomic<bool>>(true);  // ends right after the read
    // The sender removes this entry when it ends, but only if the cancel pointer is the same. Its
    // disappearance is the sign the test waits for.
    lock_video_xfer_state()->outgoing["p2"] = OutgoingVideo{hash, cancel};
    // A default Rtc will do: with the flag already set, the sender returns before it asks about
    // the channel.
    boost::asio::co_spawn(session, send_roombg_video(st, rtc::Rtc{}, pool.get_executor(), "p2", hash, pipe.string(), cancel),
                          boost::asio::detached);
    std::atomic<bool> other_work_ran{false};
    // Queued behind the sender on the one session thread, so it can run only if the read does not
    // hold that thread.
    boost::asio::post(session, [&] { other_work_ran = true; });
    for (int i = 0; i < 1000 && !other_work_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(other_work_ran) << "the session's thread waited for the file";

    int fd = -1;  // the writer's end opens once the reader's has
    for (int i = 0; i < 1000 && fd < 0; ++i) {
        // With O_NONBLOCK the open fails at once while there is no reader, so the loop can give up
        // after about 10 s; a blocking open could wait for ever.
        fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0);
    // The reader continues until end of file, which it gets when the write end is closed below.
    EXPECT_EQ(::write(fd, video.data(), video.size()), ssize_t(video.size()));
    ::close(fd);
    for (int i = 0; i < 1000 && lock_video_xfer_state()->outgoing.contains("p2"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(lock_video_xfer_state()->outgoing.contains("p2")) << "the sender ended";
    // Without releasing the guard run() would not return and the join would hang.
    work.reset();
    runner.join();
    pool.join();
}

}  // namespace
}  // namespace mirun::app::room_bg
