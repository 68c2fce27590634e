#include "app/net/room/events.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/compose/image_layers.hpp"
#include "app/diag/session_log.hpp"
#include "app/layers/layer.hpp"
#include "app/layout/snapshot.hpp"
#include "app/net/room/election.hpp"
#include "app/net/room/room_send.hpp"
#include "app/pictures/picture_checks.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::events";
constexpr size_t kBadgeImageLimit = 200000;
constexpr size_t kImageSourceLimit = 400000;

void timeline(SharedState& st, std::string text) { push_timeline(*st.diag.session_log.lock(), std::move(text)); }

bool is_self_or_empty(SharedState& st, const std::string& from) {
    if (from.empty()) return true;
    return *st.session.my_user_id.lock() == from;
}

// Lowers the member figures and the room count for one departed peer, once per departure.
void count_out(SharedState& st, RoomEventMemo& memo, const std::string& id, std::string_view label) {
    auto log = st.diag.session_log.lock();
    if (memo.counted_out.erase(id) == 0) {
        remove_session_peer(*log);
        decrement_peer_count(st);
    }
    push_timeline(*log, fmt::format("{} {}", label, timeline_short_id(id)));
}

}  // namespace

bool image_data_url_ok(std::string_view url, size_t limit) {
    return pictures::check_image_data_url(url, limit).has_value();
}

void on_charbadge(SharedState& st, const std::string& from, bool clear, bool show, double size, double off_x,
                  double off_y, double border, const std::optional<std::string>& img) {
    if (is_self_or_empty(st, from)) return;
    {
        auto badges = st.session.peer_badges.lock();
        if (clear) {
            badges->erase(from);
            return;
        }
        PeerBadge& b = (*badges)[from];
        b.show = show;
        b.size = std::clamp(size, 5.0, 80.0);
        b.off_x = std::clamp(off_x, -60.0, 60.0);
        b.off_y = std::clamp(off_y, -60.0, 60.0);
        b.border = std::clamp(border, 0.0, 20.0);
    }
    if (!img) return;
    if (auto ok = pictures::check_image_data_url(*img, kBadgeImageLimit); !ok) {
        base::log::warn(kTarget, "charbadge: 画像を破棄 from={} bytes={} e={}", from, img->size(), ok.error());
        return;
    }
    // A peer may resend as often as it likes; only its newest picture waits for the page.
    auto pending = st.session.pending_badge_images.lock();
    std::erase_if(*pending, [&](const PendingImage& p) { return p.peer_id == from; });
    pending->push_back({from, *img});
}

void on_host_claim(SharedState& st, const std::string& from, const std::optional<std::string>& host_id) {
    base::log::info(kTarget, "host-claim host_id={}", host_id.value_or("None"));
    timeline(st, fmt::format("host-claim {}", host_id ? timeline_short_id(*host_id) : std::string("-")));
    const std::string me = *st.session.my_user_id.lock();
    const auto current = st.layout.layout_host.lock()->host_id;
    const bool from_current_host = current && *current == from;
    bool host_left = !current;
    if (current && *current != me) host_left = !st.session.peers.lock()->contains(*current);
    const bool self_claim = host_id && *host_id == from;
    if (!from_current_host && !(host_left && self_claim)) return;
    st.layout.layout_host.lock()->host_id = host_id;
}

void on_image_source(SharedState& st, const RoomEventPorts& ports, const std::string& from, bool clear,
                     const std::optional<std::string>& img) {
    if (is_self_or_empty(st, from)) return;
    if (clear) {
        // A peer whose video arrives keeps its layer; only the still picture goes.
        const bool video = st.session.video_peers.lock()->contains(from);
        if (video ? forget_peer_image(st, from) : remove_peer_layer(st, from)) {
            if (ports.remember_room_layout) ports.remember_room_layout();
            timeline(st, fmt::format("画像アバター取り下げ {}", timeline_short_id(from)));
        }
        return;
    }
    if (!img) return;
    const size_t bytes = img->size();
    if (!image_data_url_ok(*img, kImageSourceLimit)) {
        base::log::warn(kTarget, "image-source: 形式不正または上限超過で破棄 from={} bytes={}", from, bytes);
        timeline(st, fmt::format("画像アバター破棄（形式不正/上限超過 {}KB） {}", bytes / 1024, timeline_short_id(from)));
        return;
    }
    base::log::info(kTarget, "image-source: 画像アバター受信 from={} bytes={}", from, bytes);
    timeline(st, fmt::format("画像アバター受信 {}KB {}", bytes / 1024, timeline_short_id(from)));
    st.session.image_source_peers.lock()->insert(from);
    auto pending = st.session.pending_peer_images.lock();
    std::erase_if(*pending, [&](const PendingImage& p) { return p.peer_id == from; });
    pending->push_back({from, *img});
}

void on_room_lock_state(SharedState& st, bool locked) {
    st.session.room_locked.store(locked);
    timeline(st, fmt::format("room-lock-state: {}", locked));
}

void on_room_kick_cooldown(SharedState& st, int64_t until) {
    base::log::warn(kTarget, "room-kick-cooldown（連打制限） until={}", until);
    *st.toast.lock() = kKickRateToast;
}

asio::awaitable<std::expected<void, std::string>> on_peer_joined(SharedState& st, RoomEventMemo& memo,
                                                                 RoomEventPorts& ports, const std::string& id) {
    base::log::info(kTarget, "peer-joined user_id={}", id);
    if (ports.release_peer_left_hold) ports.release_peer_left_hold(id);
    memo.counted_out.erase(id);
    {
        auto log = st.diag.session_log.lock();
        add_session_peer(*log);
        push_timeline(*log, fmt::format("peer-joined {}", timeline_short_id(id)));
    }
    st.session.peer_count.fetch_add(1);
    {
        auto lh = st.layout.layout_host.lock();
        lh->members.insert(id);
        lh->in_room.insert(id);
    }
    if (ports.send_namecard)
        if (auto r = ports.send_namecard(); !r) co_return std::unexpected(r.error());
    if (ports.greet_newcomer) ports.greet_newcomer(id);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> on_peer_left(SharedState& st, RoomEventMemo& memo, RoomEventPorts& ports,
                                   const std::string& id) {
    base::log::info(kTarget, "peer-left user_id={}", id);
    st.layout.layout_host.lock()->in_room.erase(id);
    count_out(st, memo, id, "peer-left");
    // g++ 12 miscompiles co_await inside && and ?:, so each await is a statement of its own.
    bool held = false;
    if (ports.on_peer_left) held = co_await ports.on_peer_left(id);
    if (held) co_return;  // its signal channel is still open
    if (ports.remember_room_layout) ports.remember_room_layout();
    if (ports.queue_peer_removal) ports.queue_peer_removal(id);
    st.session.peers.lock()->erase(id);
    st.session.peer_badges.lock()->erase(id);
    if (ports.forget_peer_extras) ports.forget_peer_extras(id);
    if (host_is_gone(st, id)) co_await elect_host(st, ports, id);
}

asio::awaitable<void> on_host_bye(SharedState& st, RoomEventMemo& memo, RoomEventPorts& ports,
                                  const std::optional<std::string>& from) {
    if (!from) co_return;
    base::log::info(kTarget, "host-bye from={}", *from);
    count_out(st, memo, *from, "host-bye");
    memo.counted_out.insert(*from);
    if (ports.close_peer_forced) co_await ports.close_peer_forced(*from);
    if (host_is_gone(st, *from)) co_await elect_host(st, ports, *from);
}

namespace {

void set_members(SharedState& st, size_t n, std::string text) {
    auto log = st.diag.session_log.lock();
    set_session_peers(*log, n);
    push_timeline(*log, std::move(text));
}

asio::awaitable<void> offer_all(RoomEventPorts& ports, const std::vector<std::string>& ids, const char* failed,
                                std::vector<std::string>* offered) {
    if (!ports.send_offer) co_return;
    for (const auto& id : ids) {
        if (offered) {
            bool connected = false;
            if (ports.has_connection) connected = co_await ports.has_connection(id);
            if (connected) continue;
            base::log::info(kTarget, "rejoin: 不在中に参加した新規ピアへ offer peer={}", id);
            offered->push_back(id);
        }
        if (auto r = co_await ports.send_offer(id); !r) base::log::warn(kTarget, "{} peer={} e={}", failed, id, r.error());
    }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> on_room_joined(SharedState& st, RoomEventPorts& ports,
                                                                 bool& joined_once, const std::string& user_id,
                                                                 const std::vector<std::string>& peers,
                                                                 const std::optional<std::string>& host_id) {
    const size_t n = peers.size();
    if (!joined_once) {
        joined_once = true;
        base::log::info(kTarget, "room-joined ({}人目) user_id={} peers={}", n + 1, user_id, fmt::join(peers, ","));
        set_members(st, n, fmt::format("room-joined（{}人目・既存{}人）", n + 1, n));
        st.session.peer_count.store(n);
        {
            auto lh = st.layout.layout_host.lock();
            lh->members = std::unordered_set<std::string>(peers.begin(), peers.end());
            lh->in_room = lh->members;
            // No member can forge the service's word, so the host's snapshot is taken from the start.
            if (host_id && !host_id->empty()) lh->host_id = *host_id;
        }
        if (ports.send_namecard)
            if (auto r = ports.send_namecard(); !r) co_return std::unexpected(r.error());
        if (ports.announce_self) ports.announce_self(false);
        // Nobody else would ever make the first participant of an empty room its host, so a room
        // in host arrange mode would have nobody to arrange it. Claimed before the remembered
        // layout is restored, which only a host does.
        if (n == 0 && !user_id.empty() && !st.layout.layout_host.lock()->host_id) {
            st.layout.layout_host.lock()->host_id = user_id;
            nlohmann::ordered_json claim{{"type", "host-claim"}, {"hostId", user_id}};
            send_room_text(st, claim.dump());
            timeline(st, fmt::format("👑 空室に入室したためホストを宣言（{}）", timeline_short_id(user_id)));
        }
        if (ports.restore_room_layout) ports.restore_room_layout();
        // Someone is here already, so a host snapshot will follow and restyle the own layer.
        st.session.joined_with_peers.store(n > 0);
        layout::clear_layout_pending(st);
        co_await offer_all(ports, peers, "connect_to failed", nullptr);
        co_return std::expected<void, std::string>{};
    }

    base::log::info(kTarget, "room-rejoined（メンバー再同期） peers={}", fmt::join(peers, ","));
    set_members(st, n, fmt::format("WS再入室（在室{}人）→ メンバー再同期", n));
    st.session.peer_count.store(n);
    const std::unordered_set<std::string> listed(peers.begin(), peers.end());
    {
        auto lh = st.layout.layout_host.lock();
        lh->members.insert(peers.begin(), peers.end());
        lh->in_room = listed;
        // What the room settled while this participant's signalling was away.
        if (host_id && !host_id->empty() && lh->host_id != host_id) {
            base::log::info(kTarget, "rejoin: サービスの示すホストに合わせる host={} was={}", *host_id,
                            lh->host_id.value_or("None"));
            lh->host_id = *host_id;
        }
    }
    std::vector<std::string> known;
    if (ports.peer_ids) known = co_await ports.peer_ids();
    std::unordered_set<std::string> held_ids;
    for (const auto& id : known) {
        if (listed.contains(id)) continue;
        bool held = false;
        if (ports.on_peer_left) held = co_await ports.on_peer_left(id);
        if (held) {
            held_ids.insert(id);
            continue;
        }
        base::log::info(kTarget, "rejoin: 不在ピアを掃除（幽霊ピア対策） uid={}", id);
        if (ports.queue_peer_removal) ports.queue_peer_removal(id);
        st.session.peers.lock()->erase(id);
        st.session.peer_badges.lock()->erase(id);
        if (ports.forget_peer_extras) ports.forget_peer_extras(id);
        const auto host = st.layout.layout_host.lock()->host_id;
        if (host && *host == id) co_await elect_host(st, ports, id);
    }
    // A host that left while the signalling was down (and so never reached the election) is
    // replaced now that the members are known again.
    // A host still reachable over its data channel is only slower to come back (after a restart
    // of the service every member rejoins in its own time).
    if (const auto host = st.layout.layout_host.lock()->host_id; !host_id && host &&
        *host != *st.session.my_user_id.lock() && !listed.contains(*host) && !held_ids.contains(*host))
        co_await elect_host(st, ports, *host);
    // A host back on the signalling says so: a service that restarted knows no host, and whoever
    // came back first holds the room only until then; newcomers hear it too.
    if (is_host(st)) {
        const std::string me = *st.session.my_user_id.lock();
        send_room_text(st, nlohmann::ordered_json{{"type", "host-claim"}, {"hostId", me}}.dump());
        timeline(st, fmt::format("👑 再入室したホストとして宣言（{}）", timeline_short_id(me)));
    }
    std::vector<std::string> offered;
    co_await offer_all(ports, peers, "connect_to (rejoin) failed", &offered);
    if (ports.resend_snapshot_after_rejoin)
        for (const auto& id : offered) ports.resend_snapshot_after_rejoin(id);
    if (ports.send_namecard)
        if (auto r = ports.send_namecard(); !r) base::log::warn(kTarget, "rejoin: namecard 再送失敗 e={}", r.error());
    if (ports.announce_self) ports.announce_self(true);
    co_return std::expected<void, std::string>{};
}

bool host_is_gone(SharedState& st, const std::string& departed) {
    auto lh = st.layout.layout_host.lock();
    return !lh->host_id || *lh->host_id == departed;
}

asio::awaitable<void> elect_host(SharedState& st, RoomEventPorts& ports, const std::string& exclude) {
    if (!*st.session.signal.lock()) co_return;
    if (!st.session.ws_connected.load()) {
        base::log::info(kTarget, "elect_host skip（WS切断中・復帰時に再同期） exclude={}", exclude);
        co_return;
    }
    const std::string me = *st.session.my_user_id.lock();
    if (me.empty()) co_return;
    // From the members the service lists, as its own election does: a member nobody can connect
    // to would otherwise be host on one side and not on the other.
    std::vector<std::string> ids;
    bool handed_to_departed = false;
    {
        auto lh = st.layout.layout_host.lock();
        ids.assign(lh->in_room.begin(), lh->in_room.end());
        handed_to_departed = lh->handed_to == exclude;
        lh->handed_to.reset();
    }
    ids.push_back(me);
    auto choice = pick_next_host(std::move(ids), exclude);
    if (!choice) co_return;
    const bool was_host = is_host(st);
    st.layout.layout_host.lock()->host_id = *choice;
    if (handed_to_departed && *choice != me) {
        // The role was handed to someone who left before the service took the hand-over, so the
        // service still has this participant as host: it hands the role on to the one elected.
        send_room_text(st, nlohmann::ordered_json{{"type", "host-claim"}, {"hostId", *choice}}.dump());
        base::log::info(kTarget, "ホスト移行（移譲先が退出） prev={} new={}", exclude, *choice);
        timeline(st, fmt::format("ホスト移行: {} → {}", timeline_short_id(exclude), timeline_short_id(*choice)));
    } else if (*choice == me && !was_host) {
        nlohmann::ordered_json claim{{"type", "host-claim"}, {"hostId", me}};
        send_room_text(st, claim.dump());
        base::log::info(kTarget, "ホストが退出したため自分が新ホストに昇格 👑 prev={}", exclude);
        timeline(st, fmt::format("👑 自分が新ホストに昇格（旧: {}）", timeline_short_id(exclude)));
    } else {
        base::log::info(kTarget, "ホスト移行 prev={} new={}", exclude, *choice);
        timeline(st, fmt::format("ホスト移行: {} → {}", timeline_short_id(exclude), timeline_short_id(*choice)));
    }
}

}  // namespace mirun::app::net
