/*
 * Converts the video description between struct and JSON, checks the form received from peers, and
 * answers whose video may be shown. Parsing from JSON checks types and integer widths, while hash
 * form and value ranges are checked for the wire form alone. The lookups hold one state cell's
 * lock at a time and return copies, so results stay valid after the lock is released but may be
 * out of date by then.
 */
#include "app/room_bg/video_meta.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "app/config/config.hpp"
#include "app/state/state.hpp"
#include "signal/messages.hpp"

namespace mirun::app::room_bg {

bool valid_video_hash(std::string_view hash) {
    if (hash.size() != 64) return false;
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// ordered_json keeps insertion order, so the keys come out in the same order as kKeys and the
// array form.
nlohmann::ordered_json video_meta_json(const RoomBgVideoMeta& m) {
    nlohmann::ordered_json j;
    j["hash"] = m.hash;
    j["size"] = m.size;
    j["w"] = m.w;
    j["h"] = m.h;
    j["dur_ms"] = m.dur_ms;
    return j;
}

namespace {

// The positions are the indices from_values reads, so a reordering must be made in both places.
constexpr const char* kKeys[] = {"hash", "size", "w", "h", "dur_ms"};

template <class T>
std::expected<T, std::string> unsigned_of(const nlohmann::ordered_json& v, const char* key) {
    // Negative numbers and fractions such as 1.0 are not unsigned in the parser's terms and are
    // refused. The limit stops silent truncation: 4294967296 for a 32-bit field is an error, not
    // 0.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
    return static_cast<T>(v.get<uint64_t>());
}

// Needs five non-null pointers in kKeys order. Fields are checked in that order, so the first bad
// one decides the message.
std::expected<RoomBgVideoMeta, std::string> from_values(const nlohmann::ordered_json* v[5]) {
    RoomBgVideoMeta m;
    if (!v[0]->is_string()) return std::unexpected(std::string("invalid type for `hash`: expected a string"));
    m.hash = v[0]->get<std::string>();
    auto size = unsigned_of<uint64_t>(*v[1], "size");
    if (!size) return std::unexpected(size.error());
    auto w = unsigned_of<uint32_t>(*v[2], "w");
    if (!w) return std::unexpected(w.error());
    auto h = unsigned_of<uint32_t>(*v[3], "h");
    if (!h) return std::unexpected(h.error());
    auto d = unsigned_of<uint32_t>(*v[4], "dur_ms");
    if (!d) return std::unexpected(d.error());
    m.size = *size;
    m.w = *w;
    m.h = *h;
    m.dur_ms = *d;
    return m;
}

}  // namespace

std::expected<RoomBgVideoMeta, std::string> video_meta_from_json(const nlohmann::ordered_json& j) {
    // The pointers refer into `j` and are used before returning, so nothing is copied until the
    // types are known to fit.
    const nlohmann::ordered_json* v[5] = {};
    if (j.is_array()) {
        if (j.size() != 5) return std::unexpected(fmt::format("invalid length {}, expected struct RoomBgVideoMeta with 5 elements", j.size()));
        for (size_t i = 0; i < 5; ++i) v[i] = &j[i];
        return from_values(v);
    }
    if (!j.is_object()) return std::unexpected(std::string("invalid type, expected struct RoomBgVideoMeta"));
    // Repeated keys are refused by the caller's duplicate-checking parse; here every key must be present.
    for (size_t i = 0; i < 5; ++i) {
        auto it = j.find(kKeys[i]);
        if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
        v[i] = &*it;
    }
    return from_values(v);
}

// Bounds are inclusive: 1920x1080 at 30,000 ms passes, a width of 1921 doesn't. With the video
// feature switched off, every description is refused.
std::optional<RoomBgVideoMeta> valid_video_wire(const signal::RoombgVideoWire& w) {
    if (!config::roombg_video_enabled() || !valid_video_hash(w.hash)) return std::nullopt;
    if (w.size < 1 || w.size > 8'000'000 || w.w < 1 || w.w > 1920 || w.h < 1 || w.h > 1080 || w.dur_ms < 1 ||
        w.dur_ms > 30'000)
        return std::nullopt;
    return RoomBgVideoMeta{w.hash, w.size, w.w, w.h, w.dur_ms};
}

std::optional<std::string> selected_video_of(SharedState& st, const std::string& owner) {
    auto shown = st.room_bg.roombg_shown.lock();
    // The owner is compared because the shown background may belong to someone else by now.
    if (*shown && (*shown)->owner == owner && (*shown)->video) return (*shown)->video->hash;
    return std::nullopt;
}

std::optional<RoomBgVideoMeta> offered_video_of(SharedState& st, const std::string& owner) {
    auto c = st.room_bg.roombg_candidates.lock();
    if (auto it = c->find(owner); it != c->end()) return it->second.video;
    return std::nullopt;
}

// The order decides: the user's own id passes before the policy is read, so "block" doesn't affect
// their own video. An owner awaiting confirmation is refused even if already selected. Otherwise
// the owner must be selected or have a picture waiting to be decoded.
bool video_owner_accepted(SharedState& st, const std::string& owner) {
    if (owner == *st.session.my_user_id.lock()) return true;
    if (room_bg_recv_policy(st) == "block") return false;
    if (owner == *st.room_bg.roombg_pending_confirm.lock()) return false;
    if (auto px = st.room_bg.roombg_selected.lock(); *px && (*px)->owner == owner) return true;
    auto q = st.room_bg.roombg_pending_decode.lock();
    return *q && (*q)->peer_id == owner;
}

std::string room_bg_recv_policy(SharedState& st) {
    auto r = st.room_bg.remembered_room_bg.lock();
    return *r ? (*r)->recv_policy : std::string("auto");
}

}  // namespace mirun::app::room_bg
