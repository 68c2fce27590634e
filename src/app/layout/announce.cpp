/*
 * Builds the room messages about what this participant shows and applies the name-card style that
 * arrives from others. The senders copy what they need out of SharedState, return early when there
 * is nothing to send or a switch or right is missing, and hand one JSON message to send_room_json.
 * Where a function takes `to`, leaving it empty leaves the key out of the message. Incoming styles
 * take the reverse path: the sender's right is checked, then each key is read by type and range
 * into the live card or the one set aside.
 */
#include "app/layout/announce.hpp"

#include <algorithm>

#include "app/config/config.hpp"
#include "app/layers/color.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/style_props.hpp"
#include "app/pictures/picture_checks.hpp"
#include "app/store/badge_files.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";
// What a receiving peer accepts in one "image-source".
constexpr size_t kImageSourceMax = 400000;

bool roombg_enabled() { return config::roombg_enabled(); }
bool roombg_video_enabled() { return config::roombg_video_enabled(); }
bool roombg_debug_enabled() { return config::roombg_debug_enabled(); }

std::string hex(const std::array<uint8_t, 3>& c) { return format_hex_color({c[0], c[1], c[2]}); }
std::string hex(Rgb c) { return format_hex_color(c); }

}  // namespace

// Without a picture not even the settings are sent. With include_image false the settings go
// alone, which spares the room the large data URL when only the size or place has changed.
void send_char_badge(SharedState& st, bool include_image) {
    const LocalBadge badge = *st.session.local_badge.lock();
    if (!badge.img) return;
    Json m{{"type", "charbadge"}, {"show", badge.show}, {"size", badge.size},
           {"offX", badge.off_x}, {"offY", badge.off_y}, {"border", badge.border}};
    if (include_image) m["img"] = *badge.img;
    send_room_json(st, m);
}

void keep_own_badge(SharedState& st, const std::string& me, const LocalBadge& badge, bool queue_image) {
    {
        auto badges = st.session.peer_badges.lock();
        // The index creates the entry when the own id is new. Fields are copied one by one, so
        // anything else in an existing entry stays.
        PeerBadge& own = (*badges)[me];
        own.show = badge.show;
        own.size = badge.size;
        own.off_x = badge.off_x;
        own.off_y = badge.off_y;
        own.border = badge.border;
    }
    if (!queue_image || !badge.img) return;
    auto pending = st.session.pending_badge_images.lock();
    // A picture still waiting for this id is dropped first, so the page decodes only the newest
    // one.
    std::erase_if(*pending, [&](const PendingImage& p) { return p.peer_id == me; });
    pending->push_back({me, *badge.img});
}

void send_image_source(SharedState& st, const std::optional<std::string>& to) {
    if (!std::holds_alternative<SourceImage>(*st.capture.capture_source.lock()) || !has_room_client(st)) return;
    // Peers get the small copy the page keeps for the next start, never the full picture.
    const std::optional<std::string> img = load_avatar_image();
    if (!img) return;
    // The limit is tested here because peers would refuse a larger message. A picture that fails
    // is logged with its length and not sent at all, never shortened.
    if (auto ok = pictures::check_image_data_url(*img, kImageSourceMax); !ok) {
        base::log::warn(kTarget, "image-source: not sent bytes={} e={}", img->size(), ok.error());
        return;
    }
    Json m{{"type", "image-source"}, {"img", *img}};
    if (to) m["to"] = *to;
    send_room_json(st, m);
}

// Does not look at the selected source, unlike the sender above, so it also works once another
// source has been chosen.
void withdraw_image_source(SharedState& st) {
    if (!has_room_client(st)) return;
    send_room_json(st, Json{{"type", "image-source"}, {"clear", true}});
}

void send_room_bg_offer(SharedState& st, const std::optional<std::string>& to) {
    if (!roombg_enabled()) return;
    const std::optional<std::string> img = *st.room_bg.my_room_bg.lock();
    if (!img || !has_room_client(st)) return;
    Json m{{"type", "roombg-offer"}, {"img", *img}, {"name", *st.session.my_name.lock()}};
    if (to) m["to"] = *to;
    // The video adds only a description of itself, not its data. The still picture remains
    // required: a video without one is not offered.
    if (roombg_video_enabled()) {
        if (const auto v = *st.room_bg.my_room_bg_video.lock())
            m["video"] = Json{{"hash", v->hash}, {"size", v->size}, {"w", v->w}, {"h", v->h}, {"durMs", v->dur_ms}};
    }
    if (roombg_debug_enabled()) base::log::info(kTarget, "roombg: offer sent bytes={} to={}", img->size(), to.value_or(""));
    send_room_json(st, m);
}

void withdraw_room_bg_offer(SharedState& st) {
    if (!roombg_enabled() || !has_room_client(st)) return;
    if (roombg_debug_enabled()) base::log::info(kTarget, "roombg: offer withdraw sent");
    // The withdrawal has the same type as the offer and differs by its null "img", so the key must
    // be present.
    send_room_json(st, Json{{"type", "roombg-offer"}, {"img", nullptr}});
}

void send_room_bg_select(SharedState& st, const std::optional<std::string>& to) {
    if (!roombg_enabled() || !is_host(st) || !has_room_client(st)) return;
    // Copied so that this lock is released before roombg_shown is locked. An empty owner is sent
    // as well, without a "rev".
    const std::string owner = *st.room_bg.roombg_current.lock();
    Json m{{"type", "roombg-select"}, {"owner", owner}};
    // The revision is added only if the picture on show belongs to the chosen owner; otherwise the
    // number would describe somebody else's picture. The lock taken in the condition lasts to the
    // end of the statement and covers both reads.
    if (auto shown = st.room_bg.roombg_shown.lock(); !owner.empty() && *shown && (*shown)->owner == owner) m["rev"] = (*shown)->rev;
    if (to) m["to"] = *to;
    if (roombg_debug_enabled()) base::log::info(kTarget, "roombg: select sent owner={} to={}", owner, to.value_or(""));
    send_room_json(st, m);
}

void send_entry_bg(SharedState& st) {
    if (st.capture.share_on.load()) return;
    const std::string me = *st.session.my_user_id.lock();
    if (me.empty()) return;
    const auto identity = *st.capture.entry_identity.lock();
    // A background that is switched off sends nothing, so it does not undo a style sent earlier.
    if (!identity || !identity->bg || !identity->bg->on) return;
    const EntryBackground& bg = *identity->bg;
    // Without a gradient both colours are c1 and the direction is 0, whatever c2 and dir hold.
    // With one, dir is capped at 4, so 7 is sent as 4.
    Json props{{"bgColor", hex(bg.c1)},
               {"bgColor2", hex(bg.grad ? bg.c2 : bg.c1)},
               {"bgAlpha", 1.0},
               {"bgGradDir", bg.grad ? std::min<uint8_t>(bg.dir, 4) : 0}};
    // Merged into the host's record before the client check, so the style is kept even when nobody
    // can be told. Other keys already stored for this id stay.
    merge_json_objects(st.layout.layout_host.lock()->props[me].get(), props);
    if (!has_room_client(st)) return;
    send_room_json(st, Json{{"type", "op"}, {"action", "style"}, {"target", me}, {"props", props}});
    base::log::info(kTarget, "entry bg sent to peers");
}

// The font family is not among the keys, so a receiver keeps its own. The names here must match
// those read in apply_namecard_style_keys, where an unknown key is passed over silently.
Json namecard_style_message(const NamecardSettings& s) {
    return Json{{"type", "namecard-style"},
                {"timing", s.timing},
                {"fontSize", f32_number(s.font_size)},
                {"offsetY", f32_number(s.offset_y)},
                {"outerStroke", f32_number(s.outer_stroke)},
                {"innerStroke", f32_number(s.inner_stroke)},
                {"fontWeight", s.bold ? "bold" : "normal"},
                {"titleFontWeight", s.title_bold ? "bold" : "normal"},
                {"showTitle", s.show_title},
                {"nameColor", hex(s.name_color)},
                {"outerColor", hex(s.outer_color)},
                {"innerColor", hex(s.inner_color)},
                {"nameBg", s.name_bg},
                {"nameBgColor", hex(s.name_bg_color)},
                {"nameBgAlpha", f32_number(s.name_bg_alpha)},
                {"nameBgRadius", f32_number(s.name_bg_radius)},
                {"nameBgPill", s.name_bg_pill},
                {"nameBgWidthPct", f32_number(s.name_bg_width_pct)}};
}

void share_namecard_style(SharedState& st) {
    if (st.layout.mode_b.load() || !can_arrange(st)) return;
    // Copied so the name-card lock is not held while the message is built and sent.
    const NamecardSettings s = *st.layout.namecard.lock();
    send_room_json(st, namecard_style_message(s));
}

void apply_namecard_style_keys(NamecardSettings& s, const Json& m) {
    // The rule runs only on a real number: a "fontSize" of 0 becomes 1, while an "offsetY" of "3"
    // is text and leaves the old value.
    auto num = [&](const char* k, float& out, auto rule) {
        auto it = m.find(k);
        if (it != m.end() && it->is_number()) out = rule(static_cast<float>(it->template get<double>()));
    };
    auto flag = [&](const char* k, bool& out) {
        auto it = m.find(k);
        if (it != m.end() && it->is_boolean()) out = it->template get<bool>();
    };
    // Returns a pointer into the message, or null for a missing or non-text key, so it must not
    // outlive m.
    auto text = [&](const char* k) -> const std::string* {
        auto it = m.find(k);
        return it != m.end() && it->is_string() ? &it->template get_ref<const std::string&>() : nullptr;
    };
    // Any text overwrites the colour, even one that is no hex colour: "red" gives black instead of
    // keeping the old value.
    auto colour = [&](const char* k, std::array<uint8_t, 3>& out) {
        if (const auto* t = text(k)) out = rgb_bytes(parse_hex_color(*t));
    };
    auto same = [](float v) { return v; };
    auto at_least_0 = [](float v) { return std::max(v, 0.0f); };
    if (const auto* t = text("timing")) s.timing = *t;
    num("fontSize", s.font_size, [](float v) { return std::max(v, 1.0f); });
    num("offsetY", s.offset_y, same);
    num("outerStroke", s.outer_stroke, at_least_0);
    num("innerStroke", s.inner_stroke, at_least_0);
    // Only the exact word "bold" turns it on; "700" turns it off.
    if (const auto* t = text("fontWeight")) s.bold = *t == "bold";
    if (const auto* t = text("titleFontWeight")) s.title_bold = *t == "bold";
    flag("showTitle", s.show_title);
    colour("nameColor", s.name_color);
    colour("outerColor", s.outer_color);
    colour("innerColor", s.inner_color);
    flag("nameBg", s.name_bg);
    colour("nameBgColor", s.name_bg_color);
    num("nameBgAlpha", s.name_bg_alpha, [](float v) { return std::clamp(v, 0.0f, 1.0f); });
    num("nameBgRadius", s.name_bg_radius, at_least_0);
    flag("nameBgPill", s.name_bg_pill);
    num("nameBgWidthPct", s.name_bg_width_pct, at_least_0);
    // The rules above set lower limits, plus 0 to 1 for the alpha. This last step adds the upper
    // ones, so a size of 1e30 ends at kNamecardFontSizeMax. It has to come after all the keys.
    clamp_namecard_ranges(s);
}

void apply_namecard_style(SharedState& st, const std::string& from, const Json& m) {
    if (!sender_may_arrange(st, from)) return;
    // Both locks are held to the end because target refers into one of the two values. Code that
    // needs both should take them in this order.
    auto set_aside = st.layout.a_namecard.lock();
    auto live = st.layout.namecard.lock();
    // In mode B the style goes into the set-aside card, so the card on show does not change. If
    // none is set aside, the live card is the target.
    NamecardSettings& target = st.layout.mode_b.load() && set_aside->has_value() ? **set_aside : *live;
    apply_namecard_style_keys(target, m);
}

}  // namespace mirun::app::layout
