/*
 * Keeps track of whose picture or video is the room background and turns that choice into pixels.
 * Offers become entries in the candidates; a selection copies one entry into roombg_shown,
 * queue_room_bg_decode puts its picture in a one-slot queue, take_pending_room_bg hands it out,
 * and set_room_bg_pixels takes the decoded RGBA back. Selections received from the host first pass
 * the receive policy, which can block them or hold them for confirm_room_bg. State lives in
 * SharedState with a lock per value. The own offer and the preferences also go to a file, which
 * restore_room_bg reads before register_own_room_bg makes the offer a candidate.
 */
#include "app/room_bg/selection/room_bg.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/config/config.hpp"
#include "app/layers/canvas.hpp"
#include "app/layout/announce.hpp"
#include "app/layout/authority.hpp"
#include "app/pictures/picture_checks.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/room_bg/video_meta.hpp"
#include "app/room_bg/video_play.hpp"
#include "app/room_bg/video_xfer.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"
#include "base/files.hpp"
#include "app/store/json_util.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "signal/messages.hpp"

namespace mirun::app::room_bg {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr const char* kEvents = "mirun_app::net::events";
constexpr const char* kSettings = "mirun_app::mode_b";
// The cut-out and source pictures of the remembered background with room to spare.
constexpr size_t kMaxRoomBgFileBytes = 64u << 20;
// The 700KB in this text restates kImageMax from the header, so the two have to change together.
constexpr const char* kBadImage = "背景画像が不正です（dataURL 形式・700KB 以下）";
bool debug() { return config::roombg_debug_enabled(); }
// The counter only goes up. room_bg_status_json reports it as "version", so a reader of the status
// can tell that something changed without comparing the other fields.
void bump(SharedState& st) { st.room_bg.roombg_generation.fetch_add(1); }

}  // namespace

// ---- status ----

OJson room_bg_status_json(SharedState& st) {
    // Each value is copied out under its own lock, which is released before the next is taken. The
    // result is therefore not one atomic snapshot: a selection made meanwhile can show in some
    // fields and not in others.
    const std::string owner = *st.room_bg.roombg_current.lock();
    const uint64_t candidates = st.room_bg.roombg_candidates.lock()->size();
    bool has_pixels = false;
    uint32_t w = 0, h = 0;
    if (auto px = st.room_bg.roombg_selected.lock(); *px && (*px)->image) {
        has_pixels = true;
        w = (*px)->image->width;
        h = (*px)->image->height;
    }
    const auto remembered = *st.room_bg.remembered_room_bg.lock();
    const bool offered = st.room_bg.my_room_bg.lock()->has_value();
    const std::string pending = *st.room_bg.roombg_pending_confirm.lock();
    std::string shown_rev;
    // A revision is reported only while the stored picture belongs to the current owner. If the
    // owner was selected before their offer arrived, shown_rev stays empty.
    if (auto s = st.room_bg.roombg_shown.lock(); *s && (*s)->owner == owner) shown_rev = (*s)->rev;
    RoomBgVideoStatus v = *st.room_bg.roombg_video.lock();
    std::string offered_hash;
    if (auto mine = *st.room_bg.my_room_bg_video.lock()) offered_hash = mine->hash;
    const std::string selected_hash = selected_video_of(st, owner).value_or("");
    const RxStatus rx = room_bg_video_status();

    OJson j;
    j["owner"] = owner;
    j["candidates"] = candidates;
    j["has_pixels"] = has_pixels;
    j["w"] = w;
    j["h"] = h;
    j["drawn_frames"] = st.compose.room_bg_drawn.load();
    j["version"] = st.room_bg.roombg_generation.load();
    // True only when a picture is remembered; a record that holds nothing but preferences gives
    // false here, while auto_offer and recv_policy below still come from it.
    j["remembered"] = remembered && remembered->cropped.has_value();
    j["offered"] = offered;
    j["auto_offer"] = remembered ? remembered->auto_offer : false;
    j["recv_policy"] = remembered ? remembered->recv_policy : "auto";
    j["pending_confirm"] = pending;
    j["shown_rev"] = shown_rev;
    j["enabled"] = config::roombg_enabled();
    OJson o;
    o["enabled"] = config::roombg_video_enabled();
    o["offered_hash"] = offered_hash;
    o["selected_hash"] = selected_hash;
    o["playing_hash"] = v.playing_hash;
    o["decoder"] = v.decoder;
    o["frames"] = v.frames;
    o["loops"] = v.loops;
    o["order_violations"] = v.order_violations;
    o["max_gap_ms"] = v.max_gap_ms;
    o["cached"] = v.cached;
    o["rx_bytes"] = v.rx_bytes;
    o["tx_bytes"] = v.tx_bytes;
    o["rx_from"] = rx.from;
    o["rx_hash"] = rx.hash;
    o["rx_total"] = rx.total;
    o["rx_bytes_current"] = rx.current;
    o["last_error"] = v.last_error;
    j["video"] = std::move(o);
    return j;
}

// ---- shared rules ----

std::string room_bg_rev(const std::string& img, const std::optional<RoomBgVideoMeta>& video) {
    uint32_t h = 0x811C9DC5u;
    // The bytes are read as unsigned, since a sign-extended byte of 0x80 or more would flip the
    // upper bits of h and give another revision. The multiplication wraps modulo 2^32.
    for (unsigned char c : img) {
        h ^= c;
        h *= 16777619u;
    }
    std::string rev = fmt::format("{:08x}", h);
    // A new video under an unchanged poster changes the revision too, so it does not pass for a
    // repeat of the earlier selection.
    if (video) rev += ":" + video->hash.substr(0, 16);
    return rev;
}

bool valid_room_bg_image(const std::string& img) {
    return img.size() >= 11 && pictures::check_image_data_url(img, kImageMax).has_value();
}

// Freezes the owner's present offer as the shown one. Later offers replace the candidate but not
// this copy. An owner with no candidate empties roombg_shown, so the previous owner's picture is
// not mistaken for theirs.
void store_room_bg_by_hash(SharedState& st, const std::string& owner) {
    std::optional<ShownRoomBg> shown;
    {
        auto c = st.room_bg.roombg_candidates.lock();
        if (auto it = c->find(owner); it != c->end())
            shown = ShownRoomBg{owner, room_bg_rev(it->second.data_url, it->second.video), it->second.data_url,
                                it->second.video};
    }
    *st.room_bg.roombg_shown.lock() = std::move(shown);
}

// Queues the frozen copy, not the newest offer: the candidate is consulted only when roombg_shown
// belongs to someone else or is empty. Callers that want the newest offer run
// store_room_bg_by_hash first.
void queue_room_bg_decode(SharedState& st, const std::string& owner) {
    bool mine = false;
    {
        auto s = st.room_bg.roombg_shown.lock();
        mine = *s && (*s)->owner == owner;
    }
    if (!mine) store_room_bg_by_hash(st, owner);
    std::optional<std::string> img;
    if (auto s = st.room_bg.roombg_shown.lock(); *s && (*s)->owner == owner) img = (*s)->img;
    // With no picture known for the owner nothing is queued. on_roombg_offer picks the selection
    // up again once the offer arrives.
    if (img) {
        if (debug()) base::log::info(kEvents, "roombg: decode queued owner={} bytes={}", owner, img->size());
        *st.room_bg.roombg_pending_decode.lock() = PendingImage{owner, std::move(*img)};
    }
    bump(st);
}

// Makes the choice without asking the receive policy; an empty owner means no background. For a
// named owner the previous pixels stay in roombg_selected until set_room_bg_pixels replaces them.
void apply_room_bg_image(SharedState& st, const std::string& owner) {
    *st.room_bg.roombg_current.lock() = owner;
    if (!owner.empty()) {
        store_room_bg_by_hash(st, owner);
        queue_room_bg_decode(st, owner);
        return;
    }
    // All three stages are emptied, the queued one included, or a picture still waiting would be
    // handed out for decoding after the background was switched off.
    st.room_bg.roombg_shown.lock()->reset();
    st.room_bg.roombg_selected.lock()->reset();
    st.room_bg.roombg_pending_decode.lock()->reset();
    bump(st);
}

// Drops the open question only if it is about this owner, so that one peer leaving or withdrawing
// does not cancel a question about another's picture. Returns whether it did.
bool clear_room_bg_pending_confirm(SharedState& st, const std::string& owner) {
    {
        auto p = st.room_bg.roombg_pending_confirm.lock();
        if (*p != owner) return false;
        p->clear();
    }
    bump(st);
    return true;
}

// Follows a selection under the receive policy. An empty rev means the revision is unknown and
// never counts as a repeat, so the newest offer is then taken afresh.
void on_room_bg_select(SharedState& st, const std::string& owner, const std::string& rev) {
    if (owner.empty()) {
        st.room_bg.roombg_pending_confirm.lock()->clear();
        apply_room_bg_image(st, "");
        return;
    }
    bool same = false;
    if (!rev.empty())
        if (auto s = st.room_bg.roombg_shown.lock(); *s && (*s)->owner == owner && (*s)->rev == rev) same = true;
    // A repeat of the same owner and revision is ignored if it is already waiting for an answer,
    // drawn or queued. If none of these holds, for example after "block" dropped the pixels, it
    // goes through the policy again with the stored copy.
    if (same) {
        if (*st.room_bg.roombg_pending_confirm.lock() == owner) return;
        if (auto px = st.room_bg.roombg_selected.lock(); *px && (*px)->owner == owner) return;
        if (auto q = st.room_bg.roombg_pending_decode.lock(); *q && (*q)->peer_id == owner) return;
    } else {
        store_room_bg_by_hash(st, owner);
    }
    const std::string policy = room_bg_recv_policy(st);
    if (debug()) base::log::info(kEvents, "roombg: select recv (policy) owner={} policy={}", owner, policy);
    // Both policies record the owner as current but remove the pixels and queue nothing. Only
    // "confirm" leaves a question for confirm_room_bg; "block" also erases one left from before.
    if (policy == "block" || policy == "confirm") {
        *st.room_bg.roombg_pending_confirm.lock() = policy == "confirm" ? owner : std::string();
        *st.room_bg.roombg_current.lock() = owner;
        st.room_bg.roombg_selected.lock()->reset();
        bump(st);
        return;
    }
    *st.room_bg.roombg_current.lock() = owner;
    queue_room_bg_decode(st, owner);
}

// ---- the own offer ----

std::expected<void, std::string> offer_room_bg(SharedState& st, const std::optional<std::string>& img,
                                               const std::optional<std::string>& source,
                                               const std::optional<std::vector<double>>& crop,
                                               const std::optional<RoomBgVideoMeta>& video) {
    // Every check comes before the first write, so a refused offer leaves the state and the file
    // as they were.
    if (!config::roombg_enabled()) return std::unexpected(std::string(kDisabled));
    if (img && !valid_room_bg_image(*img)) return std::unexpected(std::string(kBadImage));
    *st.room_bg.my_room_bg.lock() = img;
    *st.room_bg.my_room_bg_video.lock() = video;
    // An offer made now is no longer the one restored at start-up, so register_own_room_bg will
    // not select it by itself.
    st.room_bg.roombg_restored.store(false);
    cancel_stale_video_sends(video ? std::optional(video->hash) : std::nullopt);
    if (video && debug()) base::log::info(kVideoTarget, "roombgv: offer sent hash={} size={}", video->hash, video->size);
    {
        auto r = st.room_bg.remembered_room_bg.lock();
        // Starts from the existing record so that auto_offer, remember and recv_policy survive a
        // new offer.
        RememberedRoomBg rec = r->value_or(RememberedRoomBg{});
        const bool image_only = img && !video;
        rec.cropped = img;
        // An image-only offer without a source keeps the remembered one, which lets
        // use_remembered_room_bg pass none. A video offer or a withdrawal clears the source, and
        // the crop below with it.
        rec.source = image_only ? (source ? source : rec.source) : std::nullopt;
        if (!image_only)
            rec.crop.reset();
        else if (crop && crop->size() == 4)
            rec.crop = std::array<double, 4>{(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]};
        rec.video = video;
        *r = std::move(rec);
    }
    // This takes the remembered_room_bg lock itself, which is why the block above ends first.
    save_remembered_room_bg(st);
    const std::string me = *st.session.my_user_id.lock();
    // Before a user id is known there is no key to file the candidate under. The offer waits in
    // my_room_bg, and register_own_room_bg adds it later.
    if (!me.empty()) {
        const std::string name = *st.session.my_name.lock();
        auto c = st.room_bg.roombg_candidates.lock();
        if (img)
            (*c)[me] = RoomBgCandidate{name, *img, video};
        else
            c->erase(me);
    }
    bump(st);
    if (!img) {
        if (*st.room_bg.roombg_current.lock() == me) {
            st.room_bg.roombg_selected.lock()->reset();
            st.room_bg.roombg_shown.lock()->reset();
        }
        layout::withdraw_room_bg_offer(st);
    } else {
        layout::send_room_bg_offer(st, std::nullopt);
    }
    return {};
}

std::expected<void, std::string> set_my_room_bg_video(SharedState& st, const std::string& mp4_b64,
                                                      const std::string& poster) {
    if (!config::roombg_video_enabled()) return std::unexpected(std::string(kVideoDisabled));
    // Begins as the error for input that is too long, so skipping the branch below already leaves
    // the right result.
    std::expected<RoomBgVideoMeta, std::string> meta = std::unexpected(std::string("too-large"));
    // The length of the text is tested before decoding, so an oversized upload costs no decoding
    // and no second buffer.
    if (mp4_b64.size() < 10'666'673) {
        auto bytes = pictures::decode_base64(mp4_b64);
        if (!bytes)
            meta = std::unexpected(std::string("bad-base64"));
        else if ((meta = import_room_bg_video(*bytes)))
            evict_video_cache(st, meta->hash);
    }
    // Counted after the import and eviction and before the lock is taken, so the status lock is
    // not held while counting. The count is refreshed on failure as well.
    const uint64_t cached = count_cached_videos();
    {
        auto s = st.room_bg.roombg_video.lock();
        s->cached = cached;
        if (!meta) s->last_error = meta.error();
    }
    if (!meta) return std::unexpected(meta.error());
    // The poster takes the place of the picture and passes the image check there. Source and crop
    // are left out, as they go only with image-only offers.
    return offer_room_bg(st, poster, std::nullopt, std::nullopt, *meta);
}

std::expected<void, std::string> use_remembered_room_bg(SharedState& st) {
    std::optional<RememberedRoomBg> r = *st.room_bg.remembered_room_bg.lock();
    if (!r || !r->cropped) return std::unexpected(std::string("前回の背景がありません"));
    std::optional<RoomBgVideoMeta> video;
    // The file holds only the description of the video, so the video is offered only if its data
    // is still cached. Otherwise the poster goes out alone, and offer_room_bg then drops the video
    // from the record too.
    if (r->video && config::roombg_video_enabled() && video_cached(r->video->hash)) video = r->video;
    return offer_room_bg(st, r->cropped, std::nullopt, std::nullopt, video);
}

void set_room_bg_prefs(SharedState& st, std::optional<bool> auto_offer, std::optional<bool> remember) {
    {
        auto r = st.room_bg.remembered_room_bg.lock();
        RememberedRoomBg rec = r->value_or(RememberedRoomBg{});
        // An absent argument leaves its preference as it is, so the page can change one without
        // knowing the other.
        if (auto_offer) rec.auto_offer = *auto_offer;
        if (remember) rec.remember = *remember;
        *r = std::move(rec);
    }
    save_remembered_room_bg(st);
}

Json room_bg_candidates_json(SharedState& st) {
    std::optional<std::pair<std::string, std::string>> shown;
    // Copied before the candidates are locked, so the two locks are not held together.
    if (auto s = st.room_bg.roombg_shown.lock(); *s) shown = std::pair((*s)->owner, (*s)->rev);
    Json rows = Json::array();
    auto c = st.room_bg.roombg_candidates.lock();
    for (const auto& [uid, cand] : *c) {
        // Marks an owner whose picture is shown but who has since offered another: the frozen
        // revision differs from that of the candidate. It stays set until a selection stores the
        // new one.
        const bool unapplied = shown && shown->first == uid && room_bg_rev(cand.data_url, cand.video) != shown->second;
        rows.push_back(Json::array({uid, cand.name, cand.data_url, cand.video.has_value(), unapplied}));
    }
    return rows;
}

std::expected<void, std::string> select_room_bg(SharedState& st, const std::string& owner) {
    if (!config::roombg_enabled()) return std::unexpected(std::string(kDisabled));
    if (!layout::is_host(st)) return std::unexpected(std::string("背景の切り替えはホストのみ可能です"));
    // An empty owner is let through, since it switches the background off.
    if (!owner.empty() && !st.room_bg.roombg_candidates.lock()->contains(owner))
        return std::unexpected(std::string("その背景候補は存在しません"));
    // The host's own choice skips the receive policy. It is applied first and announced after.
    apply_room_bg_image(st, owner);
    layout::send_room_bg_select(st, std::nullopt);
    return {};
}

std::expected<void, std::string> set_room_bg_recv_policy(SharedState& st, const std::string& policy) {
    if (policy != "auto" && policy != "confirm" && policy != "block")
        return std::unexpected(std::string("不正な受信ポリシーです"));
    {
        auto r = st.room_bg.remembered_room_bg.lock();
        RememberedRoomBg rec = r->value_or(RememberedRoomBg{});
        rec.recv_policy = policy;
        *r = std::move(rec);
    }
    save_remembered_room_bg(st);
    // Only "block" acts on what is already there. The current owner and the frozen copy are kept,
    // so the same selection sent again under "auto" can be decoded. "auto" and "confirm" affect
    // the picture from the next selection on.
    if (policy == "block") {
        st.room_bg.roombg_selected.lock()->reset();
        st.room_bg.roombg_pending_confirm.lock()->clear();
        bump(st);
    }
    // Called for every policy, not just "block", and after the record holds the new value.
    block_room_bg_video(st, policy);
    return {};
}

void confirm_room_bg(SharedState& st, bool accept) {
    std::string owner;
    {
        auto p = st.room_bg.roombg_pending_confirm.lock();
        if (p->empty()) return;
        // Read and cleared under one lock, so two answers arriving together act once: the second
        // finds the question empty and returns.
        owner = std::exchange(*p, std::string());
    }
    if (accept) {
        // Decodes the copy frozen at selection, so an offer that arrived while the question was
        // open does not change the picture that was accepted.
        queue_room_bg_decode(st, owner);
        request_room_bg_video(st, owner);
        return;
    }
    // Declining removes the pixels only; the owner stays current.
    st.room_bg.roombg_selected.lock()->reset();
    bump(st);
}

Json take_pending_room_bg(SharedState& st) {
    // Reading and emptying the slot is one step under the lock, so each queued picture is handed
    // out once. There is a single slot, and a newer selection overwrites a picture not yet
    // fetched.
    auto p = std::exchange(*st.room_bg.roombg_pending_decode.lock(), std::nullopt);
    if (!p) return nullptr;
    return Json::array({p->peer_id, p->data_url});
}

std::expected<void, std::string> set_room_bg_pixels(SharedState& st, const std::string& owner,
                                                    const std::string& rgba_b64, uint32_t width, uint32_t height) {
    const CanvasSize canvas = canvas_size();
    if (width != canvas.width || height != canvas.height)
        return std::unexpected(
            fmt::format("背景サイズが不正です（{}x{} ≠ キャンバス {}x{}）", width, height, canvas.width, canvas.height));
    auto bytes = pictures::decode_base64(rgba_b64);
    if (!bytes) return std::unexpected(fmt::format("背景画像のデコードに失敗: {}", bytes.error()));
    // Widened to 64 bits before multiplying, so the product cannot wrap in 32 bits. The loop below
    // relies on whole four-byte pixels.
    if (bytes->size() != uint64_t{width} * height * 4)
        return std::unexpected(std::string("背景画像のサイズが width×height×4 と一致しません"));
    // Turns straight RGBA into premultiplied BGRA in place, rounding down. For example (200, 100,
    // 50, 128) becomes (25, 50, 100, 128): 50*128/255 is 25, 100*128/255 is 50, 200*128/255 is
    // 100. All four values are read first because the bytes for red and blue swap places.
    auto& px = *bytes;
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
        px[i] = uint8_t(b * a / 255);
        px[i + 1] = uint8_t(g * a / 255);
        px[i + 2] = uint8_t(r * a / 255);
    }
    // The choice may have moved on while the picture was being decoded. Pixels of a former owner
    // are dropped, and that counts as success.
    if (owner != *st.room_bg.roombg_current.lock()) return {};
    if (debug())
        base::log::info(kEvents, "roombg: pixels stored owner={} width={} height={} bytes={}", owner, width, height,
                        px.size());
    auto frame = std::make_shared<base::VideoFrame>();
    frame->data = std::move(px);
    frame->width = width;
    frame->height = height;
    *st.room_bg.roombg_selected.lock() = RoomBgSelected{owner, std::move(frame)};
    return {};
}

// ---- room events ----

void on_roombg_offer(SharedState& st, const std::string& from, const std::optional<std::string>& img,
                     const std::string& name, const std::optional<signal::RoombgVideoWire>& video) {
    // An echo of the own offer is ignored, since offer_room_bg has already filed it as a
    // candidate.
    if (!config::roombg_enabled() || from.empty() || from == *st.session.my_user_id.lock()) return;
    // No image means the peer withdraws. The candidate goes first, then the question about it, and
    // the background is cleared if it was theirs.
    if (!img) {
        st.room_bg.roombg_candidates.lock()->erase(from);
        on_offered_video(st, from);
        clear_room_bg_pending_confirm(st, from);
        if (*st.room_bg.roombg_current.lock() == from) apply_room_bg_image(st, "");
        bump(st);
        return;
    }
    // A bad picture does not remove an earlier valid offer of the same peer.
    if (!valid_room_bg_image(*img)) {
        base::log::warn(kEvents, "roombg: 不正な候補画像を破棄（形式 or サイズ超過） from={}", from);
        bump(st);
        return;
    }
    size_t count = 0;
    {
        auto c = st.room_bg.roombg_candidates.lock();
        // The offerer's name, as the picker lists it: cut as a name card's is.
        (*c)[from] = RoomBgCandidate{std::string(base::prefix_code_points(name, kMaxNameCodePoints)), *img,
                                     video ? valid_video_wire(*video) : std::nullopt};
        count = c->size();
    }
    // Comes after the block above, so the candidate is stored and its lock released by then.
    on_offered_video(st, from);
    if (debug()) base::log::info(kEvents, "roombg: offer recv from={} bytes={} candidates={}", from, img->size(), count);
    // Covers a selection that came before the offer: the owner is current but no picture is
    // stored. It is replayed now, through the policy. If a copy is already held, the new offer
    // waits for another selection and is only listed as unapplied.
    if (*st.room_bg.roombg_current.lock() == from) {
        bool held = false;
        if (auto s = st.room_bg.roombg_shown.lock(); *s && (*s)->owner == from) held = true;
        if (!held) on_room_bg_select(st, from, "");
    }
    bump(st);
}

void accept_roombg_select(SharedState& st, const std::string& from, const std::string& owner, const std::string& rev) {
    if (!config::roombg_enabled()) return;
    const std::optional<std::string> host = st.layout.layout_host.lock()->host_id;
    // While no host is known nobody may select, and an empty sender is refused even if the host id
    // were empty as well.
    const bool ok = host && !from.empty() && from == *host;
    if (debug()) base::log::info(kEvents, "roombg: select recv from={} owner={} is_host_ok={}", from, owner, ok);
    if (!ok) {
        base::log::warn(kEvents, "roombg-select をホスト以外から受信 → 無視 from={}", from);
        return;
    }
    on_room_bg_select(st, owner, rev);
}

void forget_peer_room_bg(SharedState& st, const std::string& peer) {
    st.room_bg.roombg_candidates.lock()->erase(peer);
    forget_peer_videos(peer);
    clear_room_bg_pending_confirm(st, peer);
    // A background does not outlive its owner's stay: it is switched off here and the empty choice
    // is announced.
    if (*st.room_bg.roombg_current.lock() == peer) {
        apply_room_bg_image(st, "");
        layout::send_room_bg_select(st, std::nullopt);
    }
    bump(st);
}

void register_own_room_bg(SharedState& st) {
    if (!config::roombg_enabled()) return;
    const std::optional<std::string> img = *st.room_bg.my_room_bg.lock();
    const std::string me = *st.session.my_user_id.lock();
    if (!img || me.empty()) return;
    // With videos switched off the picture is still offered, without its video.
    const auto video = config::roombg_video_enabled() ? *st.room_bg.my_room_bg_video.lock() : std::nullopt;
    (*st.room_bg.roombg_candidates.lock())[me] = RoomBgCandidate{*st.session.my_name.lock(), *img, video};
    bump(st);
    // Only an offer restored at start-up selects itself, only for a host, and never over a
    // background that is already chosen.
    if (st.room_bg.roombg_restored.load() && layout::is_host(st) && st.room_bg.roombg_current.lock()->empty()) {
        apply_room_bg_image(st, me);
        layout::send_room_bg_select(st, std::nullopt);
    }
}

// ---- roombg.json ----

OJson remembered_room_bg_json(const RememberedRoomBg& r) {
    // Absent values are written as null, so all seven keys are present. The ordered type keeps
    // them in this sequence.
    OJson j;
    j["cropped"] = r.cropped ? OJson(*r.cropped) : OJson(nullptr);
    j["source"] = r.source ? OJson(*r.source) : OJson(nullptr);
    j["crop"] = r.crop ? OJson(*r.crop) : OJson(nullptr);
    j["auto_offer"] = r.auto_offer;
    j["remember"] = r.remember;
    j["recv_policy"] = r.recv_policy;
    j["video"] = r.video ? video_meta_json(*r.video) : OJson(nullptr);
    return j;
}

namespace {

// The order matters: record_of uses these positions both for the array form and for f[0] to f[6].
// Reordering would change the meaning of files in the array form.
constexpr const char* kFields[] = {"cropped", "source", "crop", "auto_offer", "remember", "recv_policy", "video"};

// Null is a valid absence and leaves ok alone; any other non-string clears it, and record_of then
// refuses the whole record.
std::optional<std::string> opt_text(const OJson& v, bool& ok) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) ok = false;
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

// Accepts an object by key or an array by position. Missing fields keep their defaults and unknown
// keys are ignored, but one field of the wrong type refuses the whole record.
std::optional<RememberedRoomBg> record_of(const OJson& j) {
    const OJson* f[7] = {};
    if (j.is_array()) {
        // A shorter array is fine, as the fields after its end stay unset; a longer one has
        // entries without a meaning.
        if (j.size() > 7) return std::nullopt;
        for (size_t i = 0; i < j.size(); ++i) f[i] = &j[i];
    } else if (j.is_object()) {
        for (size_t i = 0; i < 7; ++i)
            if (auto it = j.find(kFields[i]); it != j.end()) f[i] = &*it;
    } else {
        return std::nullopt;
    }
    RememberedRoomBg r;
    bool ok = true;
    if (f[0]) r.cropped = opt_text(*f[0], ok);
    if (f[1]) r.source = opt_text(*f[1], ok);
    if (f[2] && !f[2]->is_null()) {
        if (!f[2]->is_array() || f[2]->size() != 4) return std::nullopt;
        std::array<double, 4> c{};
        for (size_t i = 0; i < 4; ++i) {
            if (!(*f[2])[i].is_number()) return std::nullopt;
            c[i] = (*f[2])[i].get<double>();
        }
        r.crop = c;
    }
    if (f[3]) {
        // Unlike the picture, source, crop and video, the two switches and the policy may be
        // missing but not null.
        if (!f[3]->is_boolean()) return std::nullopt;
        r.auto_offer = f[3]->get<bool>();
    }
    if (f[4]) {
        if (!f[4]->is_boolean()) return std::nullopt;
        r.remember = f[4]->get<bool>();
    }
    if (f[5]) {
        if (!f[5]->is_string()) return std::nullopt;
        r.recv_policy = f[5]->get<std::string>();
    }
    if (f[6] && !f[6]->is_null()) {
        auto v = video_meta_from_json(*f[6]);
        if (!v) return std::nullopt;
        r.video = *v;
    }
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace

std::optional<RememberedRoomBg> parse_remembered_room_bg(std::string_view text) {
    // The duplicate-refusing parse of the settings files; the old form (a string or null) comes second.
    auto parsed = app::parse_json_strict(text);
    if (parsed) {
        auto r = record_of(*parsed);
        // A record without picture, source or a policy other than "auto" counts as unset. So
        // {"auto_offer":true} alone gives no record and ends in the warning below.
        if (r && (r->cropped || r->source || r->recv_policy != "auto")) return r;
    }
    if (parsed && parsed->is_null()) return std::nullopt;
    if (parsed && parsed->is_string()) {
        RememberedRoomBg r;
        r.cropped = parsed->get<std::string>();
        return r;
    }
    base::log::warn(kSettings, "共有背景の読込に失敗（未設定として扱う） e={}",
                    parsed ? std::string("invalid type: expected a string or null") : parsed.error());
    return std::nullopt;
}

std::optional<RememberedRoomBg> load_remembered_room_bg() {
    auto path = roombg_path();
    if (!path) return std::nullopt;
    // A read that fails and one that yields no text are treated alike: nothing is remembered.
    auto text = base::read_file(*path, kMaxRoomBgFileBytes);
    if (!text || !*text) return std::nullopt;
    return parse_remembered_room_bg(**text);
}

void save_remembered_room_bg(SharedState& st) {
    auto path = roombg_path();
    if (!path) return;
    const std::optional<RememberedRoomBg> r = *st.room_bg.remembered_room_bg.lock();
    std::error_code ec;
    // Nothing is worth keeping if the user does not want to be remembered and the policy is the
    // default. Passing ec keeps a failed removal from throwing.
    if (!r || (!r->remember && r->recv_policy == "auto")) {
        std::filesystem::remove(*path, ec);
        return;
    }
    RememberedRoomBg out = *r;
    // Without remember only the policy is written, so no picture remains on disk. The record in
    // memory stays whole, and switching remember back on writes the picture again.
    if (!r->remember) {
        out = RememberedRoomBg{};
        out.remember = false;
        out.recv_policy = r->recv_policy;
    }
    (void)replace_data_file(*path, remembered_room_bg_json(out).dump(), kMaxRoomBgFileBytes,
                            [](std::string_view t) { return parse_remembered_room_bg(t).has_value(); }, kSettings,
                            "共有背景の保存に失敗");
}

// Sends nothing: it only prepares my_room_bg and the flag, and register_own_room_bg makes them a
// candidate. So it has to run before that.
void restore_room_bg(SharedState& st) {
    sweep_temp_videos();
    auto r = load_remembered_room_bg();
    if (r && r->auto_offer && r->cropped) {
        *st.room_bg.my_room_bg.lock() = r->cropped;
        if (r->video && config::roombg_video_enabled() && video_cached(r->video->hash))
            *st.room_bg.my_room_bg_video.lock() = r->video;
        // Set only when a picture was really restored; offer_room_bg clears it as soon as the user
        // offers something.
        st.room_bg.roombg_restored.store(true);
    }
    if (r && debug())
        base::log::info(kEvents, "roombg: remembered restored auto_offer={} has_source={}", r->auto_offer,
                        r->source.has_value());
    *st.room_bg.remembered_room_bg.lock() = std::move(r);
}

}  // namespace mirun::app::room_bg
