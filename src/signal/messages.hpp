#pragma once
// The signalling message set: what the service delivers (ServerMessage, 28 kinds), the event that
// the connection's reader hands to the room session (SignalEvent), and the client's error type.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace mirun::signal {

using Json = nlohmann::json;

struct Profile {
    std::string name;
    std::string title;
    std::string color;
    std::optional<std::string> source_type;
    bool operator==(const Profile&) const = default;
};

struct TrimSides {
    double top = 0, bottom = 0, left = 0, right = 0;
    bool operator==(const TrimSides&) const = default;
};

struct ShareAvatarStyle {
    std::string shape = "rect169";
    std::string pos = "br";
    double size = 0.33;
    double scale = 1.0;
    double off_x = 0;
    double off_y = 0;
    double ck = 0.5;
    bool operator==(const ShareAvatarStyle&) const = default;
};

struct RoombgVideoWire {
    std::string hash;
    uint64_t size = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t dur_ms = 0;
    bool operator==(const RoombgVideoWire&) const = default;
};

using Rect = std::array<double, 4>;

// kicked's "until": absent (plain removal), null (for the rest of the session) or an instant.
struct KickUntil {
    enum class State { absent, null, at } state = State::absent;
    int64_t at_ms = 0;
    bool operator==(const KickUntil&) const = default;
};

namespace msg {
// `host_id`: the service's own word on who is host, when it gives one.
struct RoomJoined {
    std::string user_id;
    std::vector<std::string> peers;
    std::optional<Profile> profile;
    std::optional<std::string> host_id;
};
struct RoomFull {};
struct RoomLocked {};
struct RoomLockState { bool locked = false; };
struct RoomLockCooldown { int64_t until = 0; };
struct RoomKickCooldown { int64_t until = 0; };
struct Kicked { KickUntil until; };
struct PeerJoined { std::string user_id; };
struct PeerLeft { std::string user_id; };
struct Offer { std::string from; std::string sdp; };
struct Answer { std::string from; std::string sdp; };
struct IceCandidate { std::string from; Json candidate; };
struct Namecard {
    std::string from, name, title, color;
    std::optional<std::string> source_type;
    std::optional<double> nw, nh;
    bool alpha_pack = false;
};
struct Speaking { std::string from; bool active = false; };
// `from` is kept so the room events can check who claims the host role.
struct HostClaim { std::optional<std::string> host_id; std::string from; };
struct HostBye { std::optional<std::string> from; };
struct Composelock { std::string from; bool locked = false; };
struct Srcrect { std::string from; Rect rect{}; };
struct Trimcmd { std::string from; TrimSides trim; };
struct Sharecmd { std::string from; ShareAvatarStyle style; };
struct HostFps { std::string from; uint32_t cap = 0; };
struct Photo { std::string from; uint32_t sec = 0; };
struct Charbadge {
    std::string from;
    bool clear = false, show = false;
    double size = 0, off_x = 0, off_y = 0, border = 0;
    std::optional<std::string> img;
};
struct Dispsize { std::string from; double w = 0, h = 0; std::optional<Rect> rect; };
struct RoombgOffer { std::string from; std::optional<std::string> img; std::string name; std::optional<RoombgVideoWire> video; };
struct RoombgSelect { std::string from, owner, rev; };
struct ImageSource { std::string from; bool clear = false; std::optional<std::string> img; };
struct RoombgvReq { std::string from, hash; };
}  // namespace msg

// In the declared order of the wire tags (server_message_tags()).
using ServerMessage = std::variant<
    msg::RoomJoined, msg::RoomFull, msg::RoomLocked, msg::RoomLockState, msg::RoomLockCooldown,
    msg::RoomKickCooldown, msg::Kicked, msg::PeerJoined, msg::PeerLeft, msg::Offer, msg::Answer,
    msg::IceCandidate, msg::Namecard, msg::Speaking, msg::HostClaim, msg::HostBye, msg::Composelock,
    msg::Srcrect, msg::Trimcmd, msg::Sharecmd, msg::HostFps, msg::Photo, msg::Charbadge,
    msg::Dispsize, msg::RoombgOffer, msg::RoombgSelect, msg::ImageSource, msg::RoombgvReq>;

// The 28 "type" values, index i naming variant i of ServerMessage.
const std::array<std::string_view, 28>& server_message_tags();
std::string_view tag_of(const ServerMessage& m);

// The kinds only the service itself makes (room-joined to peer-left). A member can still put one
// in a message for the service to relay; such a copy carries the "from" the service adds.
bool is_service_kind(std::string_view type);
// A service kind carrying "from": a member's forgery passed on by the relay, never a service message.
bool is_relayed_service_kind(const Json& value);

struct SignalEvent {
    struct Server { ServerMessage message; };
    struct App { Json value; };                 // anything that is no server message, unchanged
    // The connection ended; always the last event. `user_id_in_use`: the service refused the
    // name card because another install showed itself under the user id first.
    struct Closed {
        bool replaced = false;
        bool user_id_in_use = false;
    };
    std::variant<Server, App, Closed> value;

    const ServerMessage* server() const { auto* s = std::get_if<Server>(&value); return s ? &s->message : nullptr; }
    const Json* app() const { auto* a = std::get_if<App>(&value); return a ? &a->value : nullptr; }
    const Closed* closed() const { return std::get_if<Closed>(&value); }
};

struct SignalError {
    enum class Kind { WebSocket, SendClosed } kind = Kind::WebSocket;
    std::string detail;  // the connection layer's own text (WebSocket only)
    static SignalError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
    static SignalError send_closed() { return {Kind::SendClosed, {}}; }
    std::string to_string() const;  // "websocket error: ..." / "send channel closed"
    bool operator==(const SignalError&) const = default;
};

// Objects in which the text repeated a key. A parsed Json cannot hold a key twice, so the parser
// remembers where it happened and the decoders refuse those objects.
using RepeatedKeys = std::unordered_set<const void*>;

struct ParsedJson {
    Json value;
    RepeatedKeys repeated;
};

// Parses one received text. Nothing for text that is no JSON, is not valid UTF-8, or nests
// deeper than 128 levels (such a value could not be handled further without deep recursion).
std::optional<ParsedJson> parse_json_text(std::string_view text);

// Classifies one received value: Server when it is one of the 28 kinds with every member valid
// (a relayed service kind is not), otherwise App holding the value unchanged. Never Closed, never fails.
SignalEvent event_from_value(Json value, const RepeatedKeys* repeated = nullptr);
SignalEvent event_from_parsed(ParsedJson parsed);

// The one-line log form: variant name and fields in declaration order.
std::string to_string(const ServerMessage& m);
std::string to_string(const Profile& p);
std::string to_string(const TrimSides& t);
std::string to_string(const ShareAvatarStyle& s);
std::string to_string(const RoombgVideoWire& v);

}  // namespace mirun::signal
