#pragma once
// Room membership and relay rules of the local room service, apart from any socket code so the
// rules read in one place. Single-threaded: the service calls it from its one event loop.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::room_service {

inline constexpr size_t kRoomCapacity = 8;
inline constexpr int64_t kLockCooldownMs = 3000;
inline constexpr int64_t kKickCooldownMs = 3000;
// User ids a room keeps bound to their vid for its life: far more than a room's evening of
// rejoins. Past it the room takes no new id rather than forget an owner's.
inline constexpr size_t kBoundIdsMax = 512;
// New ids one address may bind in a room, so that one stranger cannot use up the room's bound.
inline constexpr size_t kBoundIdsPerAddressMax = 48;
// Connections that have not shown themselves with a name card yet: per address and in all. At a
// bound the oldest of them goes; a program shows itself within a moment of connecting.
inline constexpr size_t kWaitingPerAddressMax = 16;
inline constexpr size_t kWaitingMax = 256;
// How long a member's claim to the host role waits for the host to leave: peers hear of a leave
// over their own connections a little before the service does (the leaver closes its channels
// first, for up to 1.5 s), so the successor's claim can come first.
inline constexpr int64_t kPendingClaimMs = 10000;

// One text goes to every member of a room at once; they share it.
using Text = std::shared_ptr<const std::string>;

// One WebSocket connection as the rules see it. `vid` is the client's per-install value (empty
// when it sent none): only a connection with the same one may take over a user id. `address` is
// where it came from, for the bounds kept per address.
class Member {
public:
    Member(std::string user_id, std::string vid, std::string address = {})
        : user_id_(std::move(user_id)), vid_(std::move(vid)), address_(std::move(address)) {}
    virtual ~Member() = default;
    virtual void send(Text text) = 0;
    // Sends the close frame after what is queued.
    virtual void close(uint16_t code, std::string reason) = 0;
    const std::string& user_id() const { return user_id_; }
    const std::string& vid() const { return vid_; }
    const std::string& address() const { return address_; }

private:
    friend class Hub;
    std::string user_id_;
    std::string vid_;
    std::string address_;
    int64_t since_ = 0;  // arrival, for one waiting to show itself
    int64_t heard_ = 0;  // the last text it sent, for a member
};

// How long a connection may wait before it shows itself, and a member stay silent (the program
// sends a keep-alive every 30 s).
struct HubLimits {
    int64_t announce_ms = 10000;
    int64_t idle_ms = 90000;
};

class Hub {
public:
    using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch
    explicit Hub(Clock now, HubLimits limits = {});

    // A connection enters the room's waiting list: it hears nothing and no member hears of it
    // until it shows itself with its first name card to the room, which makes it a member.
    void join(const std::string& room, const std::shared_ptr<Member>& m);
    void leave(const std::string& room, const Member* m);
    void message(const std::string& room, const std::shared_ptr<Member>& from, std::string_view text);
    // True when `user_id` is a member of the room that a connection with `vid` may not replace.
    bool user_id_in_use(std::string_view room, std::string_view user_id, std::string_view vid) const;
    // True when a connection with that user id and vid is a member of the room now.
    bool is_member(std::string_view room, std::string_view user_id, std::string_view vid) const;
    bool has_room(std::string_view room) const { return rooms_.contains(room); }
    // Ends connections that waited too long to show themselves and members silent too long.
    void expire();

    size_t room_count() const { return rooms_.size(); }
    size_t waiting_count() const { return waiting_total_; }
    // Forgets every room and lets go of its members, without a word to anyone: the service stops.
    void clear() {
        rooms_.clear();
        waiting_total_ = 0;
        waiting_per_address_.clear();
    }

private:
    struct Room {
        std::vector<std::shared_ptr<Member>> members;  // join order
        std::vector<std::shared_ptr<Member>> waiting;  // arrival order, not yet shown
        // Kept while the host is away (its signalling dropped) until a successor claims the role.
        std::string host;
        // The host named itself or was handed the role; false while it is host by arrival alone.
        bool host_claimed = false;
        bool locked = false;
        int64_t last_lock_change = INT64_MIN / 2;
        int64_t last_kick = INT64_MIN / 2;
        // A kick bans what the service knows of the connection: its install (vid) under any id,
        // and its user id only together with that vid. Anyone can name an id; a ban on the id
        // alone would keep its owner out when the host kicks a squatter under it.
        struct IdBan {
            std::optional<int64_t> until;  // none: while the room lives
            std::string vid;               // the kicked connection's; empty: it showed none, so any
        };
        std::map<std::string, IdBan, std::less<>> bans;
        // vid -> until (none: while the room lives)
        std::map<std::string, std::optional<int64_t>, std::less<>> vid_bans;
        // user id -> the vid it first joined with; a user id stays its install's while the room lives,
        // so a member cut off cannot have its id taken by whoever reconnects first.
        std::map<std::string, std::string, std::less<>> bound_vids;
        std::map<std::string, size_t, std::less<>> bound_per_address;
        struct PendingClaim {
            nlohmann::json message;
            int64_t at = 0;
        };
        // user id -> its last self-claim made while the host was still here
        std::map<std::string, PendingClaim, std::less<>> pending_claims;
    };
    using Ban = std::optional<std::optional<int64_t>>;
    Ban ban_of(Room& r, const Member& m);
    void broadcast(Room& r, const nlohmann::json& m, const Member* except);
    void remove(const std::string& code, Room& r, const Member* m, bool announce);
    void admit(const std::string& code, Room& r, const std::shared_ptr<Member>& m, nlohmann::json& card);
    void refuse(const std::string& code, Room& r, const std::shared_ptr<Member>& m, const char* type, const char* why);
    void unwait(Room& r, const Member* m);
    void end_oldest_waiting(const std::string* address);
    void relay(Room& r, const std::shared_ptr<Member>& from, nlohmann::json& m, std::string_view type);
    void lock_request(Room& r, const std::shared_ptr<Member>& from, bool lock);
    void kick_request(const std::string& code, Room& r, const std::shared_ptr<Member>& from, const nlohmann::json& m);
    // Whether the claim names the room's host from now on: the host hands over, or a member
    // names itself while no host is here.
    bool host_claim(const std::string& code, Room& r, const std::shared_ptr<Member>& from, const nlohmann::json& m);
    // The host election every client runs: the smallest user id of the members.
    static std::string successor(const Room& r);
    static void set_host(std::string_view code, Room& r, const std::string& uid);
    static Member* find(const Room& r, std::string_view user_id);
    // False when the id is new and the room (or the member's address) has bound all it may.
    static bool bind_vid(Room& r, const Member& m);

    Clock now_;
    HubLimits limits_;
    size_t waiting_total_ = 0;
    std::map<std::string, size_t, std::less<>> waiting_per_address_;
    std::map<std::string, Room, std::less<>> rooms_;
};

// Query parameters of "/ws/<room>?..." and the checks the service makes before upgrading.
struct WsRequest {
    std::string room;
    std::string user_id;
    std::string client;
    std::string vid;
};
std::optional<WsRequest> parse_ws_target(std::string_view target, std::string& error);

}  // namespace mirun::room_service
