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
// User ids whose vid a room remembers after they left: far more than a room's evening of
// rejoins, and a bound on what a stream of fresh ids can make it keep.
inline constexpr size_t kBoundIdsMax = 512;
// How long a member's claim to the host role waits for the host to leave: peers hear of a leave
// over their own connections a little before the service does (the leaver closes its channels
// first, for up to 1.5 s), so the successor's claim can come first.
inline constexpr int64_t kPendingClaimMs = 10000;

// One text goes to every member of a room at once; they share it.
using Text = std::shared_ptr<const std::string>;

// One WebSocket connection as the rules see it. `vid` is the client's per-install value (empty
// when it sent none): only a connection with the same one may take over a user id.
class Member {
public:
    Member(std::string user_id, std::string vid) : user_id_(std::move(user_id)), vid_(std::move(vid)) {}
    virtual ~Member() = default;
    virtual void send(Text text) = 0;
    // Sends the close frame after what is queued.
    virtual void close(uint16_t code, std::string reason) = 0;
    const std::string& user_id() const { return user_id_; }
    const std::string& vid() const { return vid_; }

private:
    std::string user_id_;
    std::string vid_;
};

class Hub {
public:
    using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch
    explicit Hub(Clock now);

    void join(const std::string& room, const std::shared_ptr<Member>& m);
    void leave(const std::string& room, const Member* m);
    void message(const std::string& room, const std::shared_ptr<Member>& from, std::string_view text);
    // True when `user_id` is a member of the room that a connection with `vid` may not replace.
    bool user_id_in_use(std::string_view room, std::string_view user_id, std::string_view vid) const;
    // True when a connection with that user id and vid is a member of the room now.
    bool is_member(std::string_view room, std::string_view user_id, std::string_view vid) const;

    size_t room_count() const { return rooms_.size(); }
    // Forgets every room and lets go of its members, without a word to anyone: the service stops.
    void clear() { rooms_.clear(); }

private:
    struct Room {
        std::vector<std::shared_ptr<Member>> members;  // join order
        // Kept while the host is away (its signalling dropped) until a successor claims the role.
        std::string host;
        // The host named itself or was handed the role; false while it is host by arrival alone.
        bool host_claimed = false;
        bool locked = false;
        int64_t last_lock_change = INT64_MIN / 2;
        int64_t last_kick = INT64_MIN / 2;
        // user id, and vid, -> until (none: while the room lives)
        std::map<std::string, std::optional<int64_t>, std::less<>> bans, vid_bans;
        // user id -> the vid it first joined with; a user id stays its install's while the room lives,
        // so a member cut off cannot have its id taken by whoever reconnects first.
        std::map<std::string, std::string, std::less<>> bound_vids;
        std::vector<std::string> bound_order;  // oldest first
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
    static void bind_vid(Room& r, const Member& m);

    Clock now_;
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
