#include "room.hpp"

#include <algorithm>

#include "base/json_limits.hpp"
#include "service_log.hpp"
#include "signal/messages.hpp"
#include "signal/url.hpp"

namespace mirun::room_service {
namespace {
using Json = nlohmann::json;

Text text(const Json& m) {
    return std::make_shared<const std::string>(m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The forms the programs make: a user id of 8 hex digits, an install's vid of 32.
bool hex_of(std::string_view id, size_t digits) {
    return id.size() == digits && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A member shows itself with a name card to the whole room, as every program does first.
bool is_room_card(const Json& m) {
    auto type = m.find("type");
    return type != m.end() && type->is_string() && type->get_ref<const std::string&>() == "namecard" && !m.contains("to");
}
}  // namespace

Hub::Hub(Clock now, HubLimits limits) : now_(std::move(now)), limits_(limits) {}

Member* Hub::find(const Room& r, std::string_view user_id) {
    for (auto& m : r.members)
        if (m->user_id() == user_id) return m.get();
    return nullptr;
}

void Hub::broadcast(Room& r, const Json& m, const Member* except) {
    auto t = text(m);
    for (auto& member : r.members)
        if (member.get() != except) member->send(t);
}

bool Hub::user_id_in_use(std::string_view code, std::string_view user_id, std::string_view vid) const {
    auto it = rooms_.find(code);
    if (it == rooms_.end()) return false;
    if (auto bound = it->second.bound_vids.find(user_id);
        bound != it->second.bound_vids.end() && !bound->second.empty() && bound->second != vid)
        return true;
    const Member* same = find(it->second, user_id);
    // Without a vid on both sides nothing shows that the newcomer is the same participant.
    return same && (vid.empty() || same->vid() != vid);
}

bool Hub::is_member(std::string_view code, std::string_view user_id, std::string_view vid) const {
    auto it = rooms_.find(code);
    if (it == rooms_.end() || vid.empty()) return false;
    const Member* m = find(it->second, user_id);
    return m && m->vid() == vid;
}

// The ban that keeps `m` out, found under its user id or under its vid.
Hub::Ban Hub::ban_of(Room& r, const Member& m) {
    const int64_t now = now_();
    auto running = [now](const std::optional<int64_t>& until) { return !until || now < *until; };
    if (auto ban = r.bans.find(m.user_id()); ban != r.bans.end()) {
        if (!running(ban->second.until)) {
            r.bans.erase(ban);
        } else if (ban->second.vid.empty() || m.vid().empty() || ban->second.vid == m.vid()) {
            // Without a vid on both sides nothing shows that this is not the connection kicked.
            return ban->second.until;
        }
    }
    if (m.vid().empty()) return std::nullopt;
    auto ban = r.vid_bans.find(m.vid());
    if (ban == r.vid_bans.end()) return std::nullopt;
    if (running(ban->second)) return ban->second;
    r.vid_bans.erase(ban);
    return std::nullopt;
}

bool Hub::bind_vid(Room& r, const Member& m) {
    if (r.bound_vids.contains(m.user_id())) return true;
    // A binding is never forgotten for another's: a stream of fresh ids would free an owner's.
    auto& by_address = r.bound_per_address[m.address()];
    if (r.bound_vids.size() >= kBoundIdsMax || by_address >= kBoundIdsPerAddressMax) return false;
    r.bound_vids.emplace(m.user_id(), m.vid());
    ++by_address;
    return true;
}

void Hub::join(const std::string& code, const std::shared_ptr<Member>& m) {
    const auto& uid = m->user_id();
    if (auto existing = rooms_.find(code); existing != rooms_.end())
        if (auto ban = ban_of(existing->second, *m)) {
            m->send(text(Json{{"type", "kicked"}, {"until", *ban ? Json(**ban) : Json(nullptr)}}));
            m->close(1000, "kicked");
            log::info("refused banned member room={} user={}", code, uid);
            return;
        }
    // Before the room is looked up again: making room may end another room's last connection.
    auto held = waiting_per_address_.find(m->address());
    if (held != waiting_per_address_.end() && held->second >= kWaitingPerAddressMax) end_oldest_waiting(&m->address());
    if (waiting_total_ >= kWaitingMax) end_oldest_waiting(nullptr);
    Room& r = rooms_[code];
    m->since_ = now_();
    r.waiting.push_back(m);
    ++waiting_total_;
    ++waiting_per_address_[m->address()];
    log::debug("waiting for a name card room={} user={}", code, uid);
}

void Hub::unwait(Room& r, const Member* m) {
    auto it = std::find_if(r.waiting.begin(), r.waiting.end(), [&](auto& x) { return x.get() == m; });
    if (it == r.waiting.end()) return;
    auto held = waiting_per_address_.find((*it)->address());
    if (held != waiting_per_address_.end() && --held->second == 0) waiting_per_address_.erase(held);
    --waiting_total_;
    r.waiting.erase(it);
}

void Hub::end_oldest_waiting(const std::string* address) {
    Room* room = nullptr;
    std::shared_ptr<Member> oldest;
    for (auto& [code, r] : rooms_)
        for (auto& w : r.waiting)
            if ((!address || w->address() == *address) && (!oldest || w->since_ < oldest->since_)) {
                oldest = w;
                room = &r;
            }
    if (!oldest) return;
    unwait(*room, oldest.get());
    oldest->close(1008, "too many waiting");
    log::debug("ended a connection waiting for its name card user={} address={}", oldest->user_id(), oldest->address());
}

void Hub::admit(const std::string& code, Room& r, const std::shared_ptr<Member>& m, Json& card) {
    unwait(r, m.get());
    const auto& uid = m->user_id();
    if (auto ban = ban_of(r, *m)) {
        m->send(text(Json{{"type", "kicked"}, {"until", *ban ? Json(**ban) : Json(nullptr)}}));
        m->close(1000, "kicked");
        log::info("refused banned member room={} user={}", code, uid);
        return;
    }
    if (user_id_in_use(code, uid, m->vid())) {
        m->close(1008, "user id in use");
        log::info("refused a second connection for a user id in use room={} user={}", code, uid);
        return;
    }
    if (r.members.empty()) {
        // Nobody is here: the room starts again for whoever shows itself first.
        r.host.clear();
        r.locked = false;
        r.pending_claims.clear();
    }
    auto same = std::find_if(r.members.begin(), r.members.end(), [&](auto& x) { return x->user_id() == uid; });
    if (same != r.members.end()) {
        // The same participant over a new connection takes the old one's place.
        auto old = *same;
        *same = m;
        old->close(1000, "replaced");
        log::info("replaced connection room={} user={}", code, uid);
    } else if (r.members.size() >= kRoomCapacity) {
        m->send(text(Json{{"type", "room-full"}}));
        m->close(1000, "room-full");
        log::info("room full room={} user={}", code, uid);
        return;
    } else if (r.locked) {
        m->send(text(Json{{"type", "room-locked"}}));
        m->close(1000, "room-locked");
        log::info("room locked room={} user={}", code, uid);
        return;
    } else if (!bind_vid(r, *m)) {
        m->send(text(Json{{"type", "room-full"}}));
        m->close(1000, "room-full");
        log::info("refused a new user id: the room has bound all it may room={} user={}", code, uid);
        return;
    } else {
        r.members.push_back(m);
    }
    m->heard_ = now_();
    if (r.host.empty()) {
        set_host(code, r, uid);
        r.host_claimed = false;
    }
    Json peers = Json::array();
    for (auto& x : r.members)
        if (x != m) peers.push_back(x->user_id());
    // The service's word on who is host, which no member can put in a message of its own: a
    // newcomer would otherwise know no host until the host's greeting. A host by arrival alone is
    // not told: after a restart of the service that is whoever came back first.
    Json joined{{"type", "room-joined"}, {"userId", uid}, {"peers", peers}};
    if (r.host_claimed) joined["hostId"] = r.host;
    m->send(text(joined));
    broadcast(r, Json{{"type", "peer-joined"}, {"userId", uid}}, m.get());
    log::info("joined room={} user={} members={}", code, uid, r.members.size());
    relay(r, m, card, "namecard");
}

void Hub::expire() {
    const int64_t now = now_();
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        Room& r = it->second;
        std::vector<std::shared_ptr<Member>> late, silent;
        for (auto& w : r.waiting)
            if (now - w->since_ > limits_.announce_ms) late.push_back(w);
        for (auto& x : r.members)
            if (now - x->heard_ > limits_.idle_ms) silent.push_back(x);
        for (auto& w : late) {
            unwait(r, w.get());
            w->close(1008, "no name card");
            log::info("ended a connection that showed no name card room={} user={}", it->first, w->user_id());
        }
        for (auto& x : silent) {
            x->close(1001, "idle");
            log::info("ended a silent member room={} user={}", it->first, x->user_id());
            remove(it->first, r, x.get(), true);
        }
        if (r.members.empty() && r.waiting.empty()) it = rooms_.erase(it);
        else ++it;
    }
}

void Hub::remove(const std::string& code, Room& r, const Member* m, bool announce) {
    auto it = std::find_if(r.members.begin(), r.members.end(), [&](auto& x) { return x.get() == m; });
    if (it == r.members.end()) return;  // already replaced or kicked
    std::string uid = (*it)->user_id();
    r.members.erase(it);
    if (announce) broadcast(r, Json{{"type", "peer-left"}, {"userId", uid}}, nullptr);
    r.pending_claims.erase(uid);
    if (r.host == uid && !r.members.empty()) {
        // The role stays with the host that went until its successor claims it: a host whose
        // signalling only dropped comes back as host, as its peers, who still reach it, expect.
        // The successor may have claimed before this departure reached the service.
        auto pending = r.pending_claims.find(successor(r));
        if (pending != r.pending_claims.end() && now_() - pending->second.at <= kPendingClaimMs) {
            Json claim = std::move(pending->second.message);
            auto member = std::find_if(r.members.begin(), r.members.end(), [&](auto& x) { return x->user_id() == pending->first; });
            set_host(code, r, pending->first);
            r.host_claimed = true;
            if (member != r.members.end()) relay(r, *member, claim, "host-claim");
        }
        r.pending_claims.clear();
    }
    log::info("left room={} user={} members={}", code, uid, r.members.size());
}

void Hub::leave(const std::string& code, const Member* m) {
    auto it = rooms_.find(code);
    if (it == rooms_.end()) return;
    unwait(it->second, m);
    remove(code, it->second, m, true);
    if (it->second.members.empty() && it->second.waiting.empty()) rooms_.erase(it);
}

void Hub::message(const std::string& code, const std::shared_ptr<Member>& from, std::string_view t) {
    auto rit = rooms_.find(code);
    if (rit == rooms_.end()) return;
    Room& r = rit->second;
    const bool member = std::find(r.members.begin(), r.members.end(), from) != r.members.end();
    if (!member && std::find(r.waiting.begin(), r.waiting.end(), from) == r.waiting.end()) return;
    if (member) from->heard_ = now_();
    // Parsing, copying and re-serialising all recurse once per level.
    if (!base::json_nesting_within(t)) {
        log::warn("refused a message nested too deeply user={} bytes={}", from->user_id(), t.size());
        return;
    }
    auto m = Json::parse(t, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return;  // the keep-alive "ping" and anything else that is no message
    if (!member) {
        // Until it shows itself to the room it is told nothing and says nothing to anyone.
        if (is_room_card(m)) return admit(code, r, from, m);
        log::debug("ignored a message before a name card user={}", from->user_id());
        return;
    }
    std::string type;
    if (auto it = m.find("type"); it != m.end() && it->is_string()) type = it->get<std::string>();
    if (type == "room-lock" || type == "room-unlock") return lock_request(r, from, type == "room-lock");
    if (type == "room-kick") return kick_request(code, r, from, m);
    if (signal::is_service_kind(type)) {
        log::debug("refused a service kind from a member type={} user={}", type, from->user_id());
        return;
    }
    // A claim the room does not take is not passed on: a newcomer that knows no host yet would
    // otherwise believe whoever names itself first.
    if (type == "host-claim" && !host_claim(code, r, from, m)) {
        auto id = m.find("hostId");
        if (id != m.end() && id->is_string() && id->get<std::string>() == from->user_id()) {
            r.pending_claims.insert_or_assign(from->user_id(), Room::PendingClaim{m, now_()});
            log::debug("holding a host claim until the host leaves user={}", from->user_id());
        } else {
            log::debug("refused a host claim user={}", from->user_id());
        }
        return;
    }
    relay(r, from, m, type);
}

void Hub::relay(Room& r, const std::shared_ptr<Member>& from, Json& m, std::string_view type) {
    m["from"] = from->user_id();  // never the sender's own claim
    auto to = m.find("to");
    if (to != m.end() && to->is_string()) {
        std::string target = to->get<std::string>();
        Member* dest = find(r, target);
        log::debug("relay type={} from={} to={}{}", type, from->user_id(), target, dest ? "" : " (not in room)");
        if (dest && dest != from.get()) dest->send(text(m));
        return;
    }
    log::debug("relay type={} from={} to=room", type, from->user_id());
    broadcast(r, m, from.get());
}

void Hub::lock_request(Room& r, const std::shared_ptr<Member>& from, bool lock) {
    if (from->user_id() != r.host) {
        log::debug("ignored lock request from non-host user={}", from->user_id());
        return;
    }
    int64_t now = now_();
    if (now - r.last_lock_change < kLockCooldownMs) {
        from->send(text(Json{{"type", "room-lock-cooldown"}, {"until", r.last_lock_change + kLockCooldownMs}}));
        return;
    }
    r.last_lock_change = now;
    r.locked = lock;
    broadcast(r, Json{{"type", "room-lock-state"}, {"locked", lock}}, nullptr);
}

void Hub::kick_request(const std::string& code, Room& r, const std::shared_ptr<Member>& from, const Json& m) {
    auto target = m.find("target");
    if (from->user_id() != r.host || target == m.end() || !target->is_string() ||
        target->get<std::string>() == from->user_id()) {
        log::debug("ignored kick request user={}", from->user_id());
        return;
    }
    std::string uid = target->get<std::string>();
    auto it = std::find_if(r.members.begin(), r.members.end(), [&](auto& x) { return x->user_id() == uid; });
    if (it == r.members.end()) return;
    int64_t now = now_();
    if (now - r.last_kick < kKickCooldownMs) {
        from->send(text(Json{{"type", "room-kick-cooldown"}, {"until", r.last_kick + kKickCooldownMs}}));
        return;
    }
    r.last_kick = now;
    auto victim = *it;
    Json kicked{{"type", "kicked"}};
    auto duration = m.find("duration");
    if (duration != m.end() && duration->is_number_integer()) {
        int64_t d = duration->get<int64_t>();
        std::optional<std::optional<int64_t>> until;
        if (d < 0) until.emplace(std::nullopt);
        else if (d > 0 && d <= 86400) until.emplace(now + d * 1000);
        if (until) {
            kicked["until"] = *until ? Json(**until) : Json(nullptr);
            // Under the vid as well: a new user id does not bring the same install back in.
            r.bans[uid] = Room::IdBan{*until, victim->vid()};
            if (!victim->vid().empty()) r.vid_bans[victim->vid()] = *until;
        }
    }
    // The id goes to whoever shows itself under it next: the host has just said that this
    // install is not the one it wants under it, and its owner may be another.
    r.bound_vids.erase(uid);
    victim->send(text(kicked));
    victim->close(1000, "kicked");
    log::info("kicked room={} user={} by={}", code, uid, from->user_id());
    remove(code, r, victim.get(), true);
}

std::string Hub::successor(const Room& r) {
    std::string next;
    for (auto& x : r.members)
        if (next.empty() || x->user_id() < next) next = x->user_id();
    return next;
}

void Hub::set_host(std::string_view code, Room& r, const std::string& uid) {
    if (r.host == uid) return;
    r.host = uid;
    log::debug("host room={} user={}", code, uid);
}

bool Hub::host_claim(const std::string& code, Room& r, const std::shared_ptr<Member>& from, const Json& m) {
    auto id = m.find("hostId");
    if (id == m.end() || !id->is_string()) return false;
    std::string claimed = id->get<std::string>();
    if (!find(r, claimed)) return false;
    const bool by_host = from->user_id() == r.host;
    if (!by_host) {
        if (claimed != from->user_id()) return false;
        // Here, a host by arrival alone gives way to a member that names itself: after a restart
        // the service cannot know the host its members had. Gone, the host gives way only to the
        // one every client's election picks.
        const bool host_present = find(r, r.host) != nullptr;
        if (host_present ? r.host_claimed : claimed != successor(r)) return false;
    }
    set_host(code, r, claimed);
    r.host_claimed = true;
    r.pending_claims.clear();
    return true;
}

std::optional<WsRequest> parse_ws_target(std::string_view target, std::string& error) {
    if (!target.starts_with("/ws/")) {
        error = "not a room path";
        return std::nullopt;
    }
    target.remove_prefix(4);
    auto q = target.find('?');
    WsRequest req;
    req.room = std::string(target.substr(0, q));
    if (!signal::is_room_code(req.room)) {
        error = "invalid room code";
        return std::nullopt;
    }
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    bool has_vid = false;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == "userId") req.user_id = std::string(value);
        else if (key == "client") req.client = std::string(value);
        else if (key == "vid") {
            req.vid = std::string(value);
            has_vid = true;
        }
    }
    if (!hex_of(req.user_id, 8)) {
        error = "invalid userId";
        return std::nullopt;
    }
    if (has_vid && !hex_of(req.vid, 32)) {
        error = "invalid vid";
        return std::nullopt;
    }
    return req;
}

}  // namespace mirun::room_service
