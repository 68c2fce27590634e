/*
 * Turns signalling JSON into typed messages, and typed messages into log text. parse_json_text
 * drives DomBuilder, which builds the tree and notes the objects that repeat a key;
 * event_from_parsed passes both to decode, which picks a decoder by the "type" tag and reads the
 * members through Members. A value that does not decode becomes an App event that carries the JSON
 * itself. kTags, kDecoders and the alternatives of ServerMessage share one order, so a new kind
 * needs the same position in all three. Logging runs the other way, through LogForm and Rec.
 */
#include "signal/messages.hpp"
#include "base/json_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace mirun::signal {
namespace {

using object_t = Json::object_t;
using array_t = Json::array_t;

// The position is the link between tables: decode uses it to index kDecoders, and tag_of uses a
// variant's index to look up its tag here. The service's own kinds must stay in front, because
// kServiceKinds cuts the list by position. A list that is too short still compiles, with empty
// tags at the end.
constexpr std::array<std::string_view, 28> kTags = {
    "room-joined", "room-full", "room-locked", "room-lock-state", "room-lock-cooldown",
    "room-kick-cooldown", "kicked", "peer-joined", "peer-left", "offer", "answer",
    "ice-candidate", "namecard", "speaking", "host-claim", "host-bye", "composelock",
    "srcrect", "trimcmd", "sharecmd", "host-fps", "photo", "charbadge", "dispsize",
    "roombg-offer", "roombg-select", "image-source", "roombgv-req"};

// ---- value readers: nothing when the JSON value is not of the member's type ----

using Ctx = const RepeatedKeys*;

// The reference avoids a temporary string; the one copy made is the returned value. An empty
// string is accepted.
std::optional<std::string> read_text(const Json& v, Ctx) {
    if (!v.is_string()) return std::nullopt;
    return v.get_ref<const std::string&>();
}
// Strictly true or false: 0, 1 and "true" are refused.
std::optional<bool> read_flag(const Json& v, Ctx) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}
// Takes whole numbers too, so 3 is read as 3.0.
std::optional<double> read_real(const Json& v, Ctx) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}
// Whole numbers only as written without fraction or exponent: the parser keeps those apart.
std::optional<int64_t> read_i64(const Json& v, Ctx) {
    // The parser stores non-negative whole numbers as unsigned, so this branch sees 5 and the one
    // below sees -5. 9223372036854775808 is one more than int64_t can hold and is refused instead
    // of wrapping to a negative value.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}
std::optional<uint64_t> read_u64(const Json& v, Ctx) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values. The signed branch then serves negative numbers, which are refused, and values built
    // in the program from signed integers.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}
std::optional<uint32_t> read_u32(const Json& v, Ctx c) {
    auto u = read_u64(v, c);
    // The range check comes before the cast: 4294967295 passes, while 4294967296 is refused and
    // not cut down to 0.
    if (!u || *u > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*u);
}
std::optional<Rect> read_rect(const Json& v, Ctx) {
    // The length is exact, so [0,0,1] and [0,0,1,1,1] are both refused, as is a list with one
    // element that is not a number.
    if (!v.is_array() || v.size() != 4) return std::nullopt;
    Rect r{};
    for (size_t i = 0; i < 4; ++i) {
        if (!v[i].is_number()) return std::nullopt;
        r[i] = v[i].get<double>();
    }
    return r;
}
// One element that is not a string refuses the whole list rather than being skipped; an empty
// array is valid and gives an empty vector.
std::optional<std::vector<std::string>> read_texts(const Json& v, Ctx) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get_ref<const std::string&>());
    }
    return out;
}
std::optional<Json> read_any(const Json& v, Ctx) { return v; }

// Walks one object's members for one record. The first failure sticks; later calls do nothing.
class Members {
public:
    // A record starts as failed when the value is not an object or when the object is noted as
    // repeating a key. The note is matched by the object's address, so it works only on the tree
    // the parser built, not on a copy of it. A null ctx turns the check off.
    Members(const Json& v, Ctx ctx) : ctx_(ctx) {
        if (!v.is_object()) {
            ok_ = false;
            return;
        }
        obj_ = &v.get_ref<const object_t&>();
        if (ctx && ctx->contains(obj_)) ok_ = false;
    }
    // The key must be present, and its value still has to pass the reader: a missing key and a
    // wrong type both fail the record.
    template <class T, class R>
    void req(std::string_view key, R read, T& field) {
        const Json* v = find(key);
        if (!v) {
            ok_ = false;
            return;
        }
        take(*v, read, field);
    }
    // `field` already holds the default; a present null is refused by the reader.
    template <class T, class R>
    void def(std::string_view key, R read, T& field) {
        if (const Json* v = find(key)) take(*v, read, field);
    }
    // Absent and null both leave the field empty, but a value of the wrong type fails the whole
    // record. Reading into a local first means the optional is set only after the read succeeded.
    template <class T, class R>
    void opt(std::string_view key, R read, std::optional<T>& field) {
        const Json* v = find(key);
        if (!v || v->is_null()) return;
        T value{};
        take(*v, read, value);
        if (ok_) field = std::move(value);
    }
    bool ok() const { return ok_; }
    Ctx ctx() const { return ctx_; }
    // Returning null after a failure is what makes later reads do nothing, and it also protects
    // obj_, which stays null when the value was not an object.
    const Json* find(std::string_view key) const {
        if (!ok_) return nullptr;
        auto it = obj_->find(key);
        return it == obj_->end() ? nullptr : &it->second;
    }

private:
    // The field is written only on success. The context goes on to the reader so that nested
    // records check their own objects for repeated keys.
    template <class T, class R>
    void take(const Json& v, R read, T& field) {
        auto r = read(v, ctx_);
        if (!r) {
            ok_ = false;
            return;
        }
        field = std::move(*r);
    }
    const object_t* obj_ = nullptr;
    Ctx ctx_;
    bool ok_ = true;
};

// Last step of each nested record: the value collected so far is given out only if no member
// failed, so callers do not see a half-filled record.
template <class T>
std::optional<T> done(Members& m, T value) {
    if (!m.ok()) return std::nullopt;
    return value;
}

// ---- nested records ----

std::optional<Profile> read_profile(const Json& v, Ctx c) {
    Members m(v, c);
    Profile p;
    m.req("name", read_text, p.name);
    m.def("title", read_text, p.title);
    m.def("color", read_text, p.color);
    m.opt("sourceType", read_text, p.source_type);
    return done(m, std::move(p));
}
// Every side has a default, so {} is a valid trim; the trimcmd decoder still insists that the
// "trim" object itself is there.
std::optional<TrimSides> read_trim(const Json& v, Ctx c) {
    Members m(v, c);
    TrimSides t;
    m.def("top", read_real, t.top);
    m.def("bottom", read_real, t.bottom);
    m.def("left", read_real, t.left);
    m.def("right", read_real, t.right);
    return done(m, t);
}
std::optional<ShareAvatarStyle> read_style(const Json& v, Ctx c) {
    Members m(v, c);
    ShareAvatarStyle s;
    m.def("shape", read_text, s.shape);
    m.def("pos", read_text, s.pos);
    m.def("size", read_real, s.size);
    m.def("scale", read_real, s.scale);
    m.def("offX", read_real, s.off_x);
    m.def("offY", read_real, s.off_y);
    m.def("ck", read_real, s.ck);
    return done(m, std::move(s));
}
// A size or dimension written as 10.0 or -1 refuses the record, since the integer readers take
// neither fractions nor negative numbers.
std::optional<RoombgVideoWire> read_video(const Json& v, Ctx c) {
    Members m(v, c);
    RoombgVideoWire w;
    m.def("hash", read_text, w.hash);
    m.def("size", read_u64, w.size);
    m.def("w", read_u32, w.w);
    m.def("h", read_u32, w.h);
    m.def("durMs", read_u32, w.dur_ms);
    return done(m, std::move(w));
}

// ---- the 28 kinds ----

using Decoder = std::optional<ServerMessage> (*)(const Json&, Ctx);

// Counterpart of done for whole messages: wraps the record in the variant, or gives nothing if any
// member failed.
template <class T>
std::optional<ServerMessage> finish(Members& m, T value) {
    if (!m.ok()) return std::nullopt;
    return ServerMessage(std::move(value));
}

std::optional<ServerMessage> d_room_joined(const Json& v, Ctx c) {
    Members m(v, c);
    msg::RoomJoined r;
    m.req("userId", read_text, r.user_id);
    m.req("peers", read_texts, r.peers);
    m.opt("profile", read_profile, r.profile);
    m.opt("hostId", read_text, r.host_id);
    return finish(m, std::move(r));
}
// For kinds without members there is nothing to read, yet an object with a repeated key is refused
// here as well, to match what Members does for the other kinds. Extra members are ignored.
template <class T>
std::optional<ServerMessage> d_unit(const Json& v, Ctx c) {
    if (c && v.is_object() && c->contains(&v.get_ref<const object_t&>())) return std::nullopt;
    return ServerMessage(T{});
}
std::optional<ServerMessage> d_lock_state(const Json& v, Ctx c) {
    Members m(v, c);
    msg::RoomLockState r;
    m.req("locked", read_flag, r.locked);
    return finish(m, r);
}
// Shared by the two cooldown kinds, which carry the same single member; without "until" the
// default of the record stands.
template <class T>
std::optional<ServerMessage> d_cooldown(const Json& v, Ctx c) {
    Members m(v, c);
    T r;
    m.def("until", read_i64, r.until);
    return finish(m, r);
}
std::optional<ServerMessage> d_kicked(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Kicked r;
    // Three cases are kept apart: a missing "until" leaves the state as it was constructed, null
    // sets the null state, and anything else must be a whole number. m.opt would merge the first
    // two. Going through m.req for the number lets a value such as "soon" fail the record.
    if (const Json* u = m.find("until")) {
        if (u->is_null()) {
            r.until.state = KickUntil::State::null;
        } else {
            r.until.state = KickUntil::State::at;
            m.req("until", read_i64, r.until.at_ms);
        }
    }
    return finish(m, r);
}
template <class T>
std::optional<ServerMessage> d_user(const Json& v, Ctx c) {
    Members m(v, c);
    T r;
    m.req("userId", read_text, r.user_id);
    return finish(m, std::move(r));
}
// Serves both offer and answer; the template argument alone decides which variant alternative
// comes out.
template <class T>
std::optional<ServerMessage> d_sdp(const Json& v, Ctx c) {
    Members m(v, c);
    T r;
    m.req("from", read_text, r.from);
    m.req("sdp", read_text, r.sdp);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_ice(const Json& v, Ctx c) {
    Members m(v, c);
    msg::IceCandidate r;
    m.req("from", read_text, r.from);
    // Only the presence of "candidate" is checked; its JSON is kept as it came, whatever its
    // shape.
    m.req("candidate", read_any, r.candidate);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_namecard(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Namecard r;
    m.req("from", read_text, r.from);
    m.def("name", read_text, r.name);
    m.def("title", read_text, r.title);
    m.def("color", read_text, r.color);
    m.opt("sourceType", read_text, r.source_type);
    // The two sizes are optional rather than defaulted, so a reader of the message can tell a
    // missing size from a size of 0.
    m.opt("nw", read_real, r.nw);
    m.opt("nh", read_real, r.nh);
    m.def("alphaPack", read_flag, r.alpha_pack);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_speaking(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Speaking r;
    m.req("from", read_text, r.from);
    m.def("active", read_flag, r.active);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_host_claim(const Json& v, Ctx c) {
    Members m(v, c);
    msg::HostClaim r;
    m.opt("hostId", read_text, r.host_id);
    m.def("from", read_text, r.from);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_host_bye(const Json& v, Ctx c) {
    Members m(v, c);
    msg::HostBye r;
    m.opt("from", read_text, r.from);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_composelock(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Composelock r;
    m.def("from", read_text, r.from);
    m.def("locked", read_flag, r.locked);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_srcrect(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Srcrect r;
    m.def("from", read_text, r.from);
    m.req("rect", read_rect, r.rect);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_trimcmd(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Trimcmd r;
    m.def("from", read_text, r.from);
    m.req("trim", read_trim, r.trim);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_sharecmd(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Sharecmd r;
    m.def("from", read_text, r.from);
    m.req("style", read_style, r.style);
    return finish(m, std::move(r));
}
// "cap":60 decodes, but "cap":60.0 does not, because the parser stores the latter as a
// floating-point number.
std::optional<ServerMessage> d_host_fps(const Json& v, Ctx c) {
    Members m(v, c);
    msg::HostFps r;
    m.def("from", read_text, r.from);
    m.req("cap", read_u32, r.cap);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_photo(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Photo r;
    m.def("from", read_text, r.from);
    m.def("sec", read_u32, r.sec);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_charbadge(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Charbadge r;
    m.def("from", read_text, r.from);
    m.def("clear", read_flag, r.clear);
    m.def("show", read_flag, r.show);
    m.def("size", read_real, r.size);
    m.def("offX", read_real, r.off_x);
    m.def("offY", read_real, r.off_y);
    m.def("border", read_real, r.border);
    m.opt("img", read_text, r.img);
    return finish(m, std::move(r));
}
// Width and height are required. The rect may be missing or null, but a malformed one, such as
// three numbers, refuses the whole message.
std::optional<ServerMessage> d_dispsize(const Json& v, Ctx c) {
    Members m(v, c);
    msg::Dispsize r;
    m.def("from", read_text, r.from);
    m.req("w", read_real, r.w);
    m.req("h", read_real, r.h);
    m.opt("rect", read_rect, r.rect);
    return finish(m, std::move(r));
}
// The video is read by calling read_video directly instead of m.opt. Its failure, including null
// or a repeated key inside the video object, then only leaves r.video empty and does not mark m as
// failed.
std::optional<ServerMessage> d_roombg_offer(const Json& v, Ctx c) {
    Members m(v, c);
    msg::RoombgOffer r;
    m.def("from", read_text, r.from);
    m.opt("img", read_text, r.img);
    m.def("name", read_text, r.name);
    // A bad video never costs the offer its image.
    if (const Json* video = m.find("video")) r.video = read_video(*video, c);
    return finish(m, std::move(r));
}
// No member is required here, so a bare {"type":"roombg-select"} decodes to the defaults.
std::optional<ServerMessage> d_roombg_select(const Json& v, Ctx c) {
    Members m(v, c);
    msg::RoombgSelect r;
    m.def("from", read_text, r.from);
    m.def("owner", read_text, r.owner);
    m.def("rev", read_text, r.rev);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_image_source(const Json& v, Ctx c) {
    Members m(v, c);
    msg::ImageSource r;
    m.def("from", read_text, r.from);
    m.def("clear", read_flag, r.clear);
    m.opt("img", read_text, r.img);
    return finish(m, std::move(r));
}
std::optional<ServerMessage> d_roombgv_req(const Json& v, Ctx c) {
    Members m(v, c);
    msg::RoombgvReq r;
    m.def("from", read_text, r.from);
    m.def("hash", read_text, r.hash);
    return finish(m, std::move(r));
}

// Entry i decodes the tag kTags[i] and must yield alternative i of ServerMessage. Missing entries
// at the end would compile as null pointers, which decode calls without a check.
constexpr std::array<Decoder, 28> kDecoders = {
    d_room_joined, d_unit<msg::RoomFull>, d_unit<msg::RoomLocked>, d_lock_state,
    d_cooldown<msg::RoomLockCooldown>, d_cooldown<msg::RoomKickCooldown>, d_kicked,
    d_user<msg::PeerJoined>, d_user<msg::PeerLeft>, d_sdp<msg::Offer>, d_sdp<msg::Answer>, d_ice,
    d_namecard, d_speaking, d_host_claim, d_host_bye, d_composelock, d_srcrect, d_trimcmd,
    d_sharecmd, d_host_fps, d_photo, d_charbadge, d_dispsize, d_roombg_offer, d_roombg_select,
    d_image_source, d_roombgv_req};

constexpr size_t kServiceKinds = 9;  // kTags[0..8]: room-joined to peer-left

// Gives nothing for a value that is not an object, a missing or non-string "type", an unknown tag,
// or a member that fails; the callers then turn the value into an App event.
std::optional<ServerMessage> decode(const Json& v, Ctx c) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("type");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    const auto& tag = it->get_ref<const std::string&>();
    for (size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] != tag) continue;
        // The service's own kinds are refused when a "from" member is present, whatever its value:
        // {"type":"peer-left","userId":"a","from":"b"} does not decode. is_relayed_service_kind
        // tests the same condition, so the two have to change together.
        if (i < kServiceKinds && v.contains("from")) return std::nullopt;
        return kDecoders[i](v, c);
    }
    return std::nullopt;
}

// ---- parsing with repeated-key detection ----

constexpr size_t kMaxDepth = mirun::base::kMaxJsonDepth;

// Receives the parser's events and builds the tree itself, because the library's own tree keeps no
// trace of a repeated key. Returning false from an event stops the parse. The number events keep
// signed, unsigned and floating-point values apart, which the integer readers rely on.
class DomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The repeated entries are addresses of object maps held on the heap, so moving this result
    // keeps them valid, while copying the value makes new objects that match none of them.
    ParsedJson result;

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool b) { return put(Json(b)) != nullptr; }
    bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
    bool string(string_t& s) { return put(Json(std::move(s))) != nullptr; }
    // JSON text has no binary values; this event belongs to the library's binary formats.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { stack_.pop_back(); return true; }
    bool end_array() { stack_.pop_back(); return true; }
    // Puts the member in place at once with a null value and points slot_ at it; the next value
    // event fills it. In {"a":1,"a":2} the second "a" finds the entry taken, so the object is
    // noted and the value ends up as 2.
    bool key(string_t& k) {
        auto& obj = stack_.back()->get_ref<object_t&>();
        auto [it, inserted] = obj.try_emplace(std::move(k));
        if (!inserted) {
            result.repeated.insert(&obj);
            it->second = Json();  // the later value replaces the earlier one
        }
        slot_ = &it->second;
        return true;
    }
    // Returning false instead of throwing lets parse_json_text report bad text through its empty
    // result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // stack_ holds the containers already open, so kMaxDepth levels are accepted and the next one
    // ends the parse. The container is stored first and then pushed, so that the stack points at
    // its place in the tree and not at the argument.
    bool open(Json container) {
        if (stack_.size() >= kMaxDepth) return false;
        Json* j = put(std::move(container));
        stack_.push_back(j);
        return true;
    }
    // Stores a value where the parser currently stands: as the root, at the end of the open array,
    // or in the slot of the last key. The returned address is not null, which the scalar events
    // turn into true.
    Json* put(Json v) {
        if (stack_.empty()) {
            result.value = std::move(v);
            return &result.value;
        }
        Json* top = stack_.back();
        if (top->is_array()) {
            auto& arr = top->get_ref<array_t&>();
            // Growing the array may move its earlier elements. That is harmless to stack_, because
            // a container inside this array has been closed and popped before the next element
            // arrives.
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    // The containers still open, outermost first, as pointers into result.value.
    std::vector<Json*> stack_;
    // Valid from a key event to the value that follows. A nested object overwrites it, but after
    // that object closes the next member brings its own key event.
    Json* slot_ = nullptr;
};

// ---- log form ----

std::string quoted(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }
// Shortest text that reads back as the same double, so 0.1 prints as 0.1.
std::string real(double d) { return fmt::format("{}", d); }
std::string flag(bool b) { return b ? "true" : "false"; }
// An absent value prints as a bare none, while a string that holds that word is printed in quotes,
// so the log keeps them apart.
template <class T, class F>
std::string maybe(const std::optional<T>& v, F f) { return v ? f(*v) : std::string("none"); }
std::string rect(const Rect& r) { return fmt::format("[{}, {}, {}, {}]", r[0], r[1], r[2], r[3]); }

// Builds text such as Speaking { from: "u", active: true }. The first field opens the brace and
// later ones add a comma; without any field, str returns just the name. Values are inserted as
// given, so strings have to be quoted by the caller.
class Rec {
public:
    explicit Rec(std::string_view name) : s_(name) {}
    Rec& f(std::string_view name, const std::string& value) {
        s_ += first_ ? " { " : ", ";
        first_ = false;
        s_ += name;
        s_ += ": ";
        s_ += value;
        return *this;
    }
    std::string str() { return first_ ? s_ : s_ + " }"; }

private:
    std::string s_;
    bool first_ = true;
};

// Visitor with one overload for each message kind; std::visit does not compile if an alternative
// has none. Field names in the log are those of the C++ records, such as user_id, not the JSON
// keys.
struct LogForm {
    std::string operator()(const msg::RoomJoined& m) const {
        std::string peers = "[";
        for (size_t i = 0; i < m.peers.size(); ++i) peers += (i ? ", " : "") + quoted(m.peers[i]);
        peers += "]";
        Rec r = Rec("RoomJoined").f("user_id", quoted(m.user_id)).f("peers", peers)
            .f("profile", maybe(m.profile, [](const Profile& p) { return to_string(p); }));
        // Unlike the other optional members, a missing host id is left out of the line and not
        // printed as none.
        if (m.host_id) r.f("host_id", quoted(*m.host_id));
        return r.str();
    }
    std::string operator()(const msg::RoomFull&) const { return "RoomFull"; }
    std::string operator()(const msg::RoomLocked&) const { return "RoomLocked"; }
    std::string operator()(const msg::RoomLockState& m) const { return Rec("RoomLockState").f("locked", flag(m.locked)).str(); }
    std::string operator()(const msg::RoomLockCooldown& m) const { return Rec("RoomLockCooldown").f("until", std::to_string(m.until)).str(); }
    std::string operator()(const msg::RoomKickCooldown& m) const { return Rec("RoomKickCooldown").f("until", std::to_string(m.until)).str(); }
    std::string operator()(const msg::Kicked& m) const {
        // Prints the same three cases that d_kicked tells apart; at_ms has a meaning only in the
        // last one.
        std::string u = m.until.state == KickUntil::State::absent ? "absent"
                        : m.until.state == KickUntil::State::null ? "null"
                                                                  : std::to_string(m.until.at_ms);
        return Rec("Kicked").f("until", u).str();
    }
    std::string operator()(const msg::PeerJoined& m) const { return Rec("PeerJoined").f("user_id", quoted(m.user_id)).str(); }
    std::string operator()(const msg::PeerLeft& m) const { return Rec("PeerLeft").f("user_id", quoted(m.user_id)).str(); }
    std::string operator()(const msg::Offer& m) const { return Rec("Offer").f("from", quoted(m.from)).f("sdp", quoted(m.sdp)).str(); }
    std::string operator()(const msg::Answer& m) const { return Rec("Answer").f("from", quoted(m.from)).f("sdp", quoted(m.sdp)).str(); }
    std::string operator()(const msg::IceCandidate& m) const {
        // With the replace handler, ill-formed UTF-8 becomes a replacement character; the default
        // handler would throw while logging.
        return Rec("IceCandidate").f("from", quoted(m.from))
            .f("candidate", m.candidate.dump(-1, ' ', false, Json::error_handler_t::replace)).str();
    }
    std::string operator()(const msg::Namecard& m) const {
        return Rec("Namecard").f("from", quoted(m.from)).f("name", quoted(m.name)).f("title", quoted(m.title))
            .f("color", quoted(m.color)).f("source_type", maybe(m.source_type, quoted))
            .f("nw", maybe(m.nw, real)).f("nh", maybe(m.nh, real)).f("alpha_pack", flag(m.alpha_pack)).str();
    }
    std::string operator()(const msg::Speaking& m) const { return Rec("Speaking").f("from", quoted(m.from)).f("active", flag(m.active)).str(); }
    std::string operator()(const msg::HostClaim& m) const { return Rec("HostClaim").f("host_id", maybe(m.host_id, quoted)).f("from", quoted(m.from)).str(); }
    std::string operator()(const msg::HostBye& m) const { return Rec("HostBye").f("from", maybe(m.from, quoted)).str(); }
    std::string operator()(const msg::Composelock& m) const { return Rec("Composelock").f("from", quoted(m.from)).f("locked", flag(m.locked)).str(); }
    std::string operator()(const msg::Srcrect& m) const { return Rec("Srcrect").f("from", quoted(m.from)).f("rect", rect(m.rect)).str(); }
    std::string operator()(const msg::Trimcmd& m) const { return Rec("Trimcmd").f("from", quoted(m.from)).f("trim", to_string(m.trim)).str(); }
    std::string operator()(const msg::Sharecmd& m) const { return Rec("Sharecmd").f("from", quoted(m.from)).f("style", to_string(m.style)).str(); }
    std::string operator()(const msg::HostFps& m) const { return Rec("HostFps").f("from", quoted(m.from)).f("cap", std::to_string(m.cap)).str(); }
    std::string operator()(const msg::Photo& m) const { return Rec("Photo").f("from", quoted(m.from)).f("sec", std::to_string(m.sec)).str(); }
    std::string operator()(const msg::Charbadge& m) const {
        return Rec("Charbadge").f("from", quoted(m.from)).f("clear", flag(m.clear)).f("show", flag(m.show))
            .f("size", real(m.size)).f("off_x", real(m.off_x)).f("off_y", real(m.off_y)).f("border", real(m.border))
            .f("img", maybe(m.img, quoted)).str();
    }
    std::string operator()(const msg::Dispsize& m) const {
        return Rec("Dispsize").f("from", quoted(m.from)).f("w", real(m.w)).f("h", real(m.h)).f("rect", maybe(m.rect, rect)).str();
    }
    std::string operator()(const msg::RoombgOffer& m) const {
        return Rec("RoombgOffer").f("from", quoted(m.from)).f("img", maybe(m.img, quoted)).f("name", quoted(m.name))
            .f("video", maybe(m.video, [](const RoombgVideoWire& v) { return to_string(v); })).str();
    }
    std::string operator()(const msg::RoombgSelect& m) const {
        return Rec("RoombgSelect").f("from", quoted(m.from)).f("owner", quoted(m.owner)).f("rev", quoted(m.rev)).str();
    }
    std::string operator()(const msg::ImageSource& m) const {
        return Rec("ImageSource").f("from", quoted(m.from)).f("clear", flag(m.clear)).f("img", maybe(m.img, quoted)).str();
    }
    std::string operator()(const msg::RoombgvReq& m) const { return Rec("RoombgvReq").f("from", quoted(m.from)).f("hash", quoted(m.hash)).str(); }
};

}  // namespace

const std::array<std::string_view, 28>& server_message_tags() { return kTags; }

// Works because the variant's alternatives stand in the order of kTags.
std::string_view tag_of(const ServerMessage& m) { return kTags[m.index()]; }

// Searches only the front part of the table: "peer-left" at position 8 is found, "offer" at
// position 9 is not.
bool is_service_kind(std::string_view type) {
    return std::find(kTags.begin(), kTags.begin() + kServiceKinds, type) != kTags.begin() + kServiceKinds;
}

// Recognises a value that decode refuses because a service kind carries "from", so that it can be
// told from other App events.
bool is_relayed_service_kind(const Json& value) {
    if (!value.is_object() || !value.contains("from")) return false;
    auto it = value.find("type");
    return it != value.end() && it->is_string() && is_service_kind(it->get_ref<const std::string&>());
}

std::string SignalError::to_string() const {
    if (kind == Kind::SendClosed) return "send channel closed";
    return "websocket error: " + detail;
}

// Gives nothing for a syntax error, for nesting beyond the limit, or for text after the first
// value, which the final true argument forbids. A lone scalar such as 5 is valid and is left to
// decode to refuse.
std::optional<ParsedJson> parse_json_text(std::string_view text) {
    DomBuilder b;
    if (!Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true)) return std::nullopt;
    return std::move(b.result);
}

// decode only reads the value, so on failure it can still be moved into the App event. With a null
// repeated, duplicates go unchecked; otherwise the set must hold addresses from this very tree, so
// the caller has to move the value in rather than copy it.
SignalEvent event_from_value(Json value, const RepeatedKeys* repeated) {
    if (auto m = decode(value, repeated)) return SignalEvent{SignalEvent::Server{std::move(*m)}};
    return SignalEvent{SignalEvent::App{std::move(value)}};
}

SignalEvent event_from_parsed(ParsedJson parsed) {
    // Without repeated keys a null context spares the lookup for each object. The value is decoded
    // in place, where the recorded addresses still match.
    const RepeatedKeys* rep = parsed.repeated.empty() ? nullptr : &parsed.repeated;
    if (auto m = decode(parsed.value, rep)) return SignalEvent{SignalEvent::Server{std::move(*m)}};
    return SignalEvent{SignalEvent::App{std::move(parsed.value)}};
}

std::string to_string(const ServerMessage& m) { return std::visit(LogForm{}, m); }

// The overloads for nested records are used by LogForm, so a record looks the same in the log
// whether printed alone or inside its message.
std::string to_string(const Profile& p) {
    return Rec("Profile").f("name", quoted(p.name)).f("title", quoted(p.title)).f("color", quoted(p.color))
        .f("source_type", maybe(p.source_type, quoted)).str();
}
std::string to_string(const TrimSides& t) {
    return Rec("TrimSides").f("top", real(t.top)).f("bottom", real(t.bottom)).f("left", real(t.left)).f("right", real(t.right)).str();
}
std::string to_string(const ShareAvatarStyle& s) {
    return Rec("ShareAvatarStyle").f("shape", quoted(s.shape)).f("pos", quoted(s.pos)).f("size", real(s.size))
        .f("scale", real(s.scale)).f("off_x", real(s.off_x)).f("off_y", real(s.off_y)).f("ck", real(s.ck)).str();
}
std::string to_string(const RoombgVideoWire& v) {
    return Rec("RoombgVideoWire").f("hash", quoted(v.hash)).f("size", std::to_string(v.size)).f("w", std::to_string(v.w))
        .f("h", std::to_string(v.h)).f("dur_ms", std::to_string(v.dur_ms)).str();
}

}  // namespace mirun::signal
