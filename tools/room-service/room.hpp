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

// One WebSocket connection as the rules see it.
class Member {
public:
    explicit Member(std::string user_id) : user_id_(std::move(user_id)) {}
    virtual ~Member() = default;
    virtual void send(std::string text) = 0;
    // Sends the close frame after what is queued.
    virtual void close(uint16_t code, std::string reason) = 0;
    const std::string& user_id() const { return user_id_; }

private:
    std::string user_id_;
};

class Hub {
public:
    using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch
    explicit Hub(Clock now);

    void join(const std::string& room, const std::shared_ptr<Member>& m);
    void leave(const std::string& room, const Member* m);
    void message(const std::string& room, const std::shared_ptr<Member>& from, std::string_view text);

    size_t room_count() const { return rooms_.size(); }

private:
    struct Room {
        std::vector<std::shared_ptr<Member>> members;  // join order
        std::string host;
        bool locked = false;
        int64_t last_lock_change = INT64_MIN / 2;
        int64_t last_kick = INT64_MIN / 2;
        std::map<std::string, std::optional<int64_t>> bans;  // user -> until (none: while the room lives)
    };
    void broadcast(Room& r, const nlohmann::json& m, const Member* except);
    void remove(const std::string& code, Room& r, const Member* m, bool announce);
    void relay(Room& r, const std::shared_ptr<Member>& from, nlohmann::json& m, std::string_view type);
    void lock_request(Room& r, const std::shared_ptr<Member>& from, bool lock);
    void kick_request(const std::string& code, Room& r, const std::shared_ptr<Member>& from, const nlohmann::json& m);
    void host_claim(Room& r, const std::shared_ptr<Member>& from, const nlohmann::json& m);
    Member* find(Room& r, std::string_view user_id);

    Clock now_;
    std::map<std::string, Room, std::less<>> rooms_;
};

// Query parameters of "/ws/<room>?..." and the checks the service makes before upgrading.
struct WsRequest {
    std::string room;
    std::string user_id;
    std::string client;
};
std::optional<WsRequest> parse_ws_target(std::string_view target, std::string& error);

}  // namespace mirun::room_service
