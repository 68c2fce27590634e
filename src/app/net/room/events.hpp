#pragma once
// Room events that need no connection of their own: announcements about a participant or the
// room, peer arrival and departure bookkeeping, and the host election.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// The toast when the service holds back a host's kicks for a while.
inline constexpr const char* kKickRateToast = "キック操作が多すぎます";

// What the room events call in the transport and the other subsystems. Unset members are skipped.
struct RoomEventPorts {
    // Transport: a peer held after peer-left is no longer held.
    std::function<void(const std::string& peer)> release_peer_left_hold;
    // Transport: closes the peer unless its connection and signal channel are still up; true when held.
    std::function<boost::asio::awaitable<bool>(const std::string& peer)> on_peer_left;
    std::function<boost::asio::awaitable<void>(const std::string& peer)> close_peer_forced;
    // Transport: every peer id it knows, whatever the connection state.
    std::function<boost::asio::awaitable<std::vector<std::string>>()> peer_ids;
    // The own name card to the room; fails when the signalling queue has closed.
    std::function<std::expected<void, std::string>()> send_namecard;
    // Everything else a newcomer gets from this participant (crop, badge, background, items, snapshot).
    std::function<void(const std::string& peer)> greet_newcomer;
    // The receive task drops the departed peer's decoding and layer.
    std::function<void(const std::string& peer)> queue_peer_removal;
    std::function<void()> remember_room_layout;
    std::function<void(const std::string& peer)> forget_peer_extras;  // alpha pack, room items, background
    // Transport: sets up a connection to the peer and sends it an offer.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(const std::string& peer)> send_offer;
    std::function<boost::asio::awaitable<bool>(const std::string& peer)> has_connection;
    // The own badge, background offer, room items (and the host's background pick) to the room.
    std::function<void(bool rejoin)> announce_self;
    std::function<void()> restore_room_layout;
    // The host's layout snapshot to a peer offered after a rejoin, shortly after.
    std::function<void(const std::string& peer)> resend_snapshot_after_rejoin;
};

// What one session remembers across events: peers already counted out by host-bye, so that the
// peer-left that follows lowers the counts only once.
struct RoomEventMemo {
    std::unordered_set<std::string> counted_out;
};

// A data URL the page may decode: "data:image/" and at most `limit` bytes.
bool image_data_url_ok(std::string_view url, size_t limit);

void on_charbadge(SharedState& state, const std::string& from, bool clear, bool show, double size, double off_x,
                  double off_y, double border, const std::optional<std::string>& img);
void on_host_claim(SharedState& state, const std::string& from, const std::optional<std::string>& host_id);
void on_image_source(SharedState& state, const RoomEventPorts& ports, const std::string& from, bool clear,
                     const std::optional<std::string>& img);
void on_room_lock_state(SharedState& state, bool locked);
void on_room_kick_cooldown(SharedState& state, int64_t until);

// Fails only when the own name card cannot be queued (the rest of the greeting is then skipped).
boost::asio::awaitable<std::expected<void, std::string>> on_peer_joined(SharedState& state, RoomEventMemo& memo,
                                                                        RoomEventPorts& ports,
                                                                        const std::string& id);
boost::asio::awaitable<void> on_peer_left(SharedState& state, RoomEventMemo& memo, RoomEventPorts& ports,
                                          const std::string& id);
boost::asio::awaitable<void> on_host_bye(SharedState& state, RoomEventMemo& memo, RoomEventPorts& ports,
                                         const std::optional<std::string>& from);

// "room-joined": the first one of a session enters the room and offers every listed peer; a
// later one (after a signalling drop) drops the peers the service no longer lists and offers the
// ones that came meanwhile. `host_id` is the service's word on the host, when it gives one.
boost::asio::awaitable<std::expected<void, std::string>> on_room_joined(
    SharedState& state, RoomEventPorts& ports, bool& joined_once, const std::string& user_id,
    const std::vector<std::string>& peers, const std::optional<std::string>& host_id = std::nullopt);

// Runs when the recorded host is gone: every client picks the smallest id among the room's members
// as the service lists them and itself, without `exclude`, as the service does; only the chosen
// one announces itself with host-claim.
boost::asio::awaitable<void> elect_host(SharedState& state, RoomEventPorts& ports, const std::string& exclude);
// No host recorded, or the recorded one is `departed`.
bool host_is_gone(SharedState& state, const std::string& departed);

}  // namespace mirun::app::net
