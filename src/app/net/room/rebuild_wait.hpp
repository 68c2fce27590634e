#pragma once
// A peer whose connection the transport dropped while the room still has it. This transport cannot
// restart ICE in place, so the side that offered builds a whole new connection a few seconds later,
// and the answering side's transport reports the peer removed meanwhile. Until the new connection
// comes, the peer keeps its layer, its last picture and what it announced; only when none came does
// the removal go through. A departure the service reports is never held.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/locked.hpp"
#include "rtc/rtc.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// The offering side's longest wait before its next attempt (6.5 s), with room for its transport
// calling the dead path failed several seconds after ours.
inline constexpr std::chrono::seconds kRebuildWait{20};

class RebuildWait {
public:
    // A removal the transport reported: the ticket its wait ends with, or nothing when it goes
    // through at once (the peer is gone from the room).
    std::optional<uint64_t> begin(const std::string& peer);
    // The wait is over: true when `ticket` is still the peer's latest wait and nothing ended it.
    bool end(const std::string& peer, uint64_t ticket);
    // The service reported the peer gone, or the room closed it: its records went that way, and a
    // later removal goes through at once.
    void gone(const std::string& peer);
    // The peer is in the room again.
    void returned(const std::string& peer);
    // A new room session: nobody waits and nobody is gone.
    void reset();

private:
    struct Peers {
        std::unordered_map<std::string, uint64_t> waiting;
        std::unordered_set<std::string> gone;
        uint64_t last_ticket = 0;
    };
    base::Locked<Peers> peers_;
};

// The transport's statuses on their way to the status task. A peer's removal waits `kRebuildWait`
// (session clock) and is dropped when the transport has the peer again by then.
boost::asio::awaitable<void> hold_back_rebuilt_peers(rtc::Receiver<rtc::RtcStatus> in, rtc::Sender<rtc::RtcStatus> out,
                                                     std::shared_ptr<RebuildWait> wait,
                                                     std::function<bool(const std::string&)> has_peer,
                                                     std::shared_ptr<SharedState> state);

}  // namespace mirun::app::net
