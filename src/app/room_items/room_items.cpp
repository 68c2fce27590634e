/*
 * Keeps the pictures that session members share as items, each under a name made of its owner and
 * slot. A received message is checked and named, then either removes the item or goes to
 * accept_room_item, which records its placement and URL and queues a changed picture for the page.
 * In the other direction, the user's own stored URLs are turned into messages with their present
 * placement and sent. The sweeps gather names from the stores and the layers and remove them one
 * by one. The stores, layers and layout sit behind separate locks, which are taken one at a time.
 */
#include "app/room_items/room_items.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/config/config.hpp"
#include "app/pictures/picture_checks.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"

namespace mirun::app::room_items {

namespace {

constexpr std::string_view kTarget = "mirun_app::room_items";
constexpr std::string_view kPrefix = "item:";

bool enabled() { return config::room_items_enabled(); }

// A JSON number that is finite as an f32, or nothing.
std::optional<float> finite_f32(const Json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return std::nullopt;
    const float v = static_cast<float>(it->get<double>());
    // The test follows the cast because 1e39 is finite as a double but not as a float.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// JSON has no NaN or infinity. A null side fails finite_f32 at the receiver, which then ignores
// the placement as a whole.
Json f32_or_null(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }

}  // namespace

// The owner must be non-empty and free of colons, or parse_item_name will not give it back.
std::string room_item_name(std::string_view owner, uint32_t slot) {
    return std::string(kPrefix) + std::string(owner) + ":" + std::to_string(slot);
}

// Splits at the first colon after the prefix, so item:a:b:0 leaves "b:0" as the slot and is
// refused. Leading zeros and one plus sign pass: item:abc:+02 is slot 2, though room_item_name
// writes that slot as item:abc:2.
std::optional<std::pair<std::string, uint32_t>> parse_item_name(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = name.substr(kPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view owner = rest.substr(0, colon);
    std::string_view slot = rest.substr(colon + 1);
    if (owner.empty()) return std::nullopt;
    // from_chars does not take a plus sign, so it is removed here.
    if (slot.starts_with('+')) slot.remove_prefix(1);
    if (slot.empty() || !std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(slot.data(), slot.data() + slot.size(), v);
    // A digit string too long for 64 bits is caught by the error code, and slots end at kSlots -
    // 1.
    if (ec != std::errc{} || end != slot.data() + slot.size() || v >= kSlots) return std::nullopt;
    return std::pair{std::string(owner), static_cast<uint32_t>(v)};
}

bool validate_item_data_url(std::string_view url) {
    // Items are PNG, GIF or WebP pictures only, in strict Base64 like every picture from outside.
    if (url.starts_with("data:image/jpeg;")) return false;
    return pictures::check_image_data_url(url, kMaxItemUrlBytes).has_value();
}

// All four numbers count or none do. The size must be above zero, while the position has no bounds
// and may be negative.
std::optional<NormRect> parse_item_rect(const Json& m) {
    auto x = finite_f32(m, "x"), y = finite_f32(m, "y"), w = finite_f32(m, "w"), h = finite_f32(m, "h");
    if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
    return NormRect{*x, *y, *w, *h};
}

bool accept_room_item(SharedState& st, const std::string& name, std::string url, std::optional<NormRect> rect) {
    if (!validate_item_data_url(url)) {
        base::log::info(kTarget, "roomitem: drop invalid name={} bytes={}", name, url.size());
        return false;
    }
    // A placement is applied before the URL is compared, so sending the same picture again can
    // move the item without another decode. Without a rectangle the earlier placement stays.
    if (rect) {
        st.layout.layout_host.lock()->rects[name] = *rect;
        if (!st.layout.mode_b.load()) {
            auto layers = st.layers.lock();
            if (auto i = find_layer_index(*layers, name)) (*layers)[*i].rect = *rect;
        }
    }
    {
        auto urls = st.room_items.room_item_urls.lock();
        auto it = urls->find(name);
        // An unchanged URL stops here, which keeps the page from decoding the same picture twice.
        if (it != urls->end() && it->second == url) return false;
        (*urls)[name] = url;
    }
    // Frames gathered so far belong to the old picture and must not be joined by frames of the new
    // one.
    st.room_items.room_item_assembly.lock()->erase(name);
    auto pending = st.room_items.pending_room_items.lock();
    // A URL still waiting under this name is replaced, and the item goes to the back of the queue.
    std::erase_if(*pending, [&](const auto& p) { return p.first == name; });
    pending->emplace_back(name, std::move(url));
    return true;
}

// The layer's rectangle is preferred and the layout entry is the fallback; with neither, the
// message carries no placement.
Json build_room_item_message(SharedState& st, uint32_t slot, const std::string& url, const std::string& name) {
    Json m{{"type", "roomitem"}, {"slot", slot}, {"img", url}};
    std::optional<NormRect> place;
    {
        auto layers = st.layers.lock();
        if (auto i = find_layer_index(*layers, name)) place = (*layers)[*i].rect;
    }
    if (!place) {
        auto host = st.layout.layout_host.lock();
        if (auto it = host->rects.find(name); it != host->rects.end()) place = it->second;
    }
    if (place) {
        m["x"] = f32_or_null(place->x);
        m["y"] = f32_or_null(place->y);
        m["w"] = f32_or_null(place->w);
        m["h"] = f32_or_null(place->h);
    }
    return m;
}

void on_roomitem_message(SharedState& st, const Json& m) {
    if (!enabled() || !m.is_object()) return;
    auto from_it = m.find("from");
    if (from_it == m.end() || !from_it->is_string()) return;
    const std::string from = from_it->get<std::string>();
    // A colon in the sender would break the split in parse_item_name.
    if (from.empty() || from.find(':') != std::string::npos) return;
    if (from == *st.session.my_user_id.lock()) return;
    auto slot_it = m.find("slot");
    if (slot_it == m.end() || !slot_it->is_number_unsigned()) {
        // A non-negative integer may still arrive as a signed JSON integer.
        if (slot_it == m.end() || !slot_it->is_number_integer() || slot_it->get<int64_t>() < 0) return;
    }
    const uint64_t slot = slot_it->get<uint64_t>();
    // Compared in 64 bits before the narrowing below, where 4294967296 would turn into slot 0.
    if (slot >= kSlots) {
        base::log::info(kTarget, "roomitem: drop slot from={} slot={}", from, slot);
        return;
    }
    const std::string name = room_item_name(from, static_cast<uint32_t>(slot));
    // Only a true boolean clears; with false the message goes on as an ordinary picture.
    if (auto c = m.find("clear"); c != m.end() && c->is_boolean() && c->get<bool>()) {
        base::log::info(kTarget, "roomitem: clear name={}", name);
        remove_room_item(st, name);
        return;
    }
    auto img = m.find("img");
    if (img == m.end() || !img->is_string()) return;
    const size_t bytes = img->get_ref<const std::string&>().size();
    if (accept_room_item(st, name, img->get<std::string>(), parse_item_rect(m)))
        base::log::info(kTarget, "roomitem: recv name={} bytes={}", name, bytes);
}

void send_my_room_items(SharedState& st, const std::optional<std::string>& to) {
    if (!enabled()) return;
    const std::string me = *st.session.my_user_id.lock();
    if (me.empty()) return;
    // The copied pointer keeps the client alive while sending, even if the session lets go of it
    // meanwhile.
    std::shared_ptr<signal::SignalClient> client = *st.session.signal.lock();
    if (!client) return;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        const std::string name = room_item_name(me, slot);
        std::optional<std::string> url;
        {
            // The URL is copied out so that this lock is not held while the message is built and
            // sent.
            auto urls = st.room_items.room_item_urls.lock();
            if (auto it = urls->find(name); it != urls->end()) url = it->second;
        }
        if (!url) continue;
        Json m = build_room_item_message(st, slot, *url, name);
        if (to) (void)client->send_json_to(*to, std::move(m));
        else (void)client->send_json(m);
    }
}

// Works for an unknown name too, as each erase then does nothing. Once the URL is gone, frames the
// page delivers later are dropped by put_room_item_frame_impl.
void remove_room_item(SharedState& st, const std::string& name) {
    st.room_items.room_items.lock()->erase(name);
    st.room_items.room_item_assembly.lock()->erase(name);
    st.room_items.room_item_urls.lock()->erase(name);
    {
        auto pending = st.room_items.pending_room_items.lock();
        std::erase_if(*pending, [&](const auto& p) { return p.first == name; });
    }
    st.room_items.room_item_frames.lock()->erase(name);
    {
        auto layers = st.layers.lock();
        std::erase_if(*layers, [&](const LayerState& l) { return l.name == name; });
    }
    // With the rectangle gone as well, a later item of this name without a placement is centred
    // afresh.
    auto host = st.layout.layout_host.lock();
    host->rects.erase(name);
    host->locks.erase(name);
    host->props.erase(name);
}

namespace {

std::vector<std::string> collect_item_names(SharedState& st) {
    std::vector<std::string> names;
    for (const auto& [k, v] : *st.room_items.room_item_urls.lock()) names.push_back(k);
    for (const auto& [k, v] : *st.room_items.room_items.lock()) names.push_back(k);
    for (const auto& p : *st.room_items.pending_room_items.lock()) names.push_back(p.first);
    // Picks up item layers that none of the stores know.
    for (const auto& l : *st.layers.lock())
        if (l.name.size() > kPrefix.size() && l.name.starts_with(kPrefix)) names.push_back(l.name);
    return names;
}

// std::unique removes only neighbouring duplicates, so the sort must come first. A name often sits
// in several stores at once.
void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

void clear_owner_room_items(SharedState& st, std::string_view owner) {
    auto names = collect_item_names(st);
    // The owner is compared as a whole, so sweeping A leaves item:AB:0 alone. Names that do not
    // parse stay too.
    std::erase_if(names, [&](const std::string& n) {
        auto parsed = parse_item_name(n);
        return !parsed || parsed->first != owner;
    });
    sort_unique(names);
    for (const auto& n : names) remove_room_item(st, n);
    if (!names.empty()) base::log::info(kTarget, "roomitem: clear owner owner={} n={}", owner, names.size());
}

void clear_all_room_items(SharedState& st) {
    auto names = collect_item_names(st);
    sort_unique(names);
    // Names are not parsed here, so an item layer with a malformed slot is also removed.
    for (const auto& n : names) remove_room_item(st, n);
}

}  // namespace mirun::app::room_items
