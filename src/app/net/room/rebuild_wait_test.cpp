#include "app/net/room/rebuild_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <set>

#include "app/state/state.hpp"
#include "base/clock.hpp"

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The wait passes in a fifth of a second.
struct RebuildWaitClock {
    RebuildWaitClock() { base::session_clock().set_speed(100.0); }
    ~RebuildWaitClock() { base::session_clock().set_speed(1.0); }
};

std::string status_text(const rtc::RtcStatus& s) {
    if (auto* r = std::get_if<rtc::rtc_status::PeerRemoved>(&s)) return "removed " + r->peer;
    if (auto* i = std::get_if<rtc::rtc_status::Info>(&s)) return "info " + i->peer + " " + i->text;
    return "other";
}

// What reaches the status task, in order, when `statuses` come from the transport and the
// transport has the `connected` peers once the waits are over.
std::vector<std::string> through_rebuild_wait(std::vector<rtc::RtcStatus> statuses, std::shared_ptr<RebuildWait> wait,
                              std::set<std::string> connected, std::function<void()> meanwhile = {}) {
    auto [in_tx, in_rx] = base::make_channel<rtc::RtcStatus>();
    auto [out_tx, out_rx] = base::make_channel<rtc::RtcStatus>();
    for (auto& s : statuses) in_tx.send(std::move(s));
    in_tx = {};
    asio::io_context io;
    auto has_peer = [connected](const std::string& id) { return connected.contains(id); };
    auto f = asio::co_spawn(io,
                            hold_back_rebuilt_peers(std::move(in_rx), std::move(out_tx), wait, has_peer,
                                                    SharedState::create()),
                            asio::use_future);
    asio::steady_timer later(io, 50ms);
    if (meanwhile) later.async_wait([&](boost::system::error_code) { meanwhile(); });
    io.run();
    f.get();
    std::vector<std::string> out;
    while (auto s = out_rx.try_recv()) out.push_back(status_text(*s));
    return out;
}

// A peer the answering side's transport dropped keeps everything while the offering side builds
// a new connection; the removal goes through only when none came, and never waits for a peer the
// room says is gone.
TEST(RebuildWait, ARemovalWaitsForTheRebuildUnlessThePeerLeftTheRoom) {
    RebuildWaitClock fast;
    auto wait = std::make_shared<RebuildWait>();
    wait->gone("left");
    wait->gone("came-back");
    wait->returned("came-back");
    const auto out = through_rebuild_wait(
        {rtc::rtc_status::Info{"lost", "Failed"}, rtc::rtc_status::PeerRemoved{"lost"},
         rtc::rtc_status::PeerRemoved{"rebuilt"}, rtc::rtc_status::PeerRemoved{"left"},
         rtc::rtc_status::PeerRemoved{"came-back"}, rtc::rtc_status::PeerRemoved{"departs"}},
        wait, {"rebuilt"}, [&] { wait->gone("departs"); });
    EXPECT_EQ(out, (std::vector<std::string>{"info lost Failed", "removed left", "removed lost", "removed came-back"}));
}

// A rebuilt connection that fails again starts the wait afresh: the first wait's end does not
// remove the peer while the second runs, and a new session forgets every wait.
TEST(RebuildWait, OnlyThePeersLatestWaitEndsIt) {
    RebuildWait wait;
    const auto first = wait.begin("p");
    const auto second = wait.begin("p");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(wait.end("p", *first));
    EXPECT_TRUE(wait.end("p", *second));
    EXPECT_FALSE(wait.end("p", *second));
    const auto third = wait.begin("p");
    wait.gone("q");
    wait.reset();
    EXPECT_FALSE(wait.end("p", *third));
    EXPECT_TRUE(wait.begin("q"));
}

}  // namespace
}  // namespace mirun::app::net
