/*
 * Builds the JSON answers of the get_state and get_capabilities commands. For the state, single
 * settings are copied out first, then the helpers build the background, share and member parts,
 * each taking and releasing its own locks. Only after that are the layers locked for the rest of
 * the reply, because the share and member helpers lock them too. The parts are read one after
 * another, so a change made meanwhile may show in one and not in another. The capabilities depend
 * on the configuration alone.
 */
#include "app/commands/state_query.hpp"

#include <map>

#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/room_items/room_items.hpp"
#include "app/store/layer_json.hpp"
#include "app/store/settings_json.hpp"
#include "app/room_bg/selection/room_bg.hpp"
#include "app/state/state.hpp"

namespace mirun::app::commands {

namespace {

Json room_items_json(SharedState& st) {
    // Starts as an array so that a room without items gives [] and not null.
    Json out = Json::array();
    for (auto& item : room_items::list_room_items(st))
        out.push_back(Json{{"name", std::move(item.name)}, {"frames", item.frames}, {"idx", item.idx}});
    return out;
}

Json room_bg_json(SharedState& st) { return room_bg::room_bg_status_json(st); }

// What the page calls a layer by: the layer's name is its identity, not something to show.
std::string_view page_kind(const LayerState& l, const CaptureSource& selected) {
    // The chosen source only matters for the selected_source layer. Every name returned is a
    // literal, so the view stays valid after the layer is gone.
    switch (l.kind) {
    case LayerKind::game_screen: return "game_screen";
    case LayerKind::selected_source:
        if (std::holds_alternative<SourceMonitor>(selected)) return "monitor";
        if (std::holds_alternative<SourceWindow>(selected)) return "window";
        if (std::holds_alternative<SourceCamera>(selected)) return "camera";
        // Reached when the chosen source is none of the three above, for example when nothing is
        // chosen.
        return "capture";
    case LayerKind::spout_sender: return "spout";
    case LayerKind::avatar_image: return "avatar_image";
    case LayerKind::peer: return "peer";
    case LayerKind::image: return "image";
    case LayerKind::item: return "item";
    }
    // There is no default label, so a compiler can warn about a kind left out; this line answers
    // for a value outside the listed ones.
    return "capture";
}

// Each lock is released before the next is taken. The two layer flags come from one pass under the
// same lock and so describe the same list.
Json share_json(SharedState& st) {
    const bool on = st.capture.share_on.load();
    bool game_layer = false, avatar_layer = false;
    {
        auto layers = st.layers.lock();
        game_layer = has_layer_of_kind(*layers, LayerKind::game_screen);
        avatar_layer =
            std::any_of(layers->begin(), layers->end(), [](auto& l) { return is_own_source(l.kind); });
    }
    const NormRect rect = *st.layout.share_avatar_rect.lock();
    const bool circle = st.layout.share_avatar_circle.load();
    Json sharers = Json::array();
    {
        auto peers = st.session.peers.lock();
        for (auto& [id, info] : *peers)
            if (info.source_type == "share") sharers.push_back(id);
    }
    Json j = Json::object();
    j["on"] = on;
    // Tells whether the composite is asked for, by the share or by the configuration;
    // composite_ready is the separate flag for whether it is being sent.
    j["composite_active"] = on || config::composite_send_enabled();
    j["composite_ready"] = st.compose.send_composite_active.load();
    j["publish_composite"] = st.session.publish_composite.load();
    j["game_layer"] = game_layer;
    j["game_stalled"] = st.capture.game_fullscreen.load();
    j["avatar_layer"] = avatar_layer;
    j["avatar_rect"] = Json::array({f32_json(rect.x), f32_json(rect.y), f32_json(rect.w), f32_json(rect.h)});
    j["avatar_shape"] = circle ? "circle" : "rect169";
    // Counts this user as well, while sharer_ids lists only the others: two sharing peers plus the
    // own share give 3 with two ids. It must be read before the list is moved away on the next
    // statement.
    j["sharers"] = uint64_t(sharers.size()) + (on ? 1 : 0);
    j["sharer_ids"] = std::move(sharers);
    j["enabled"] = config::gameshare_enabled();
    j["ab"] = config::gameshare_ab_enabled();
    return j;
}

// Everyone else in the room, whether or not a picture of theirs arrives: each participant that
// announced itself, and each peer layer whose card is still on its way.
Json members_json(SharedState& st) {
    // A map gives one entry per id and a fixed order by id, so the list does not reshuffle between
    // polls.
    std::map<std::string, std::string> names;
    {
        auto peers = st.session.peers.lock();
        for (auto& [id, info] : *peers) names[id] = info.name;
    }
    {
        auto layers = st.layers.lock();
        for (auto& l : *layers)
            if (auto id = peer_user_id(l)) names.try_emplace(std::move(*id), l.display_name);
    }
    Json out = Json::array();
    for (auto& [id, name] : names) out.push_back(Json{{"id", id}, {"name", name}});
    return out;
}

}  // namespace

Json ui_state_json(AppState& app) {
    SharedState& st = *app.shared;
    const bool mode_b = st.layout.mode_b.load();
    // Copies the settings of the mode in use; only the chosen side is locked.
    const ModeBSettings arrangement = mode_b ? *st.layout.app_b.lock() : *st.layout.app_a.lock();
    const CanvasSize selected = *st.compose.canvas_selected.lock();
    const uint32_t output_fps = *st.compose.output_fps.lock();
    const uint32_t publish_fps = *st.session.publish_fps.lock();
    const uint32_t bitrate = *st.session.publish_bitrate_kbps.lock();
    const float vad_threshold = *st.session.vad_threshold.lock();
    const bool room_locked = st.session.room_locked.load();
    const std::string my_id = *st.session.my_user_id.lock();
    const std::string encode_status = *st.session.encode_status.lock();
    // Mode and host are read under one lock, so they belong together.
    const auto [arrange_mode, host_id] = [&] {
        auto lh = st.layout.layout_host.lock();
        return std::make_pair(lh->mode, lh->host_id);
    }();
    // An empty own id never counts as host, even if the stored host id were empty too.
    const bool is_host = !my_id.empty() && host_id && *host_id == my_id;
    Json room_bg = room_bg_json(st);
    const bool guide_on = st.compose.layout_guide.lock()->has_value();
    // This and the member list lock the layers themselves, so they have to be built before the
    // lock below is taken; moved after it, the same thread would wait for itself.
    Json share = share_json(st);
    Json members = members_json(st);

    // Copied ahead of the layers so that the two locks are not nested.
    const CaptureSource selected_source = *st.capture.capture_source.lock();
    Json j = Json::object();
    auto layers = st.layers.lock();
    Json layer_list = Json::array();
    for (auto& l : *layers) {
        Json lj = to_json(l);
        // Set after to_json, so the page's word replaces any kind written there.
        lj["kind"] = page_kind(l, selected_source);
        layer_list.push_back(std::move(lj));
    }
    auto namecard = st.layout.namecard.lock();
    auto b = st.layout.app_b.lock();
    const CanvasSize canvas = canvas_size();

    j["layers"] = std::move(layer_list);
    j["preview_port"] = app.preview_port;
    j["preview_token"] = app.preview_token;
    j["namecard"] = to_json(*namecard);
    j["mode_b"] = mode_b;
    j["app_circle_size"] = f32_json(arrangement.circle_size);
    j["app_circle_gap"] = f32_json(arrangement.circle_gap);
    j["app_border_width"] = f32_json(arrangement.border_width);
    j["app_shape"] = to_json(arrangement.shape);
    j["app_template"] = arrangement.template_name;
    // Comes from settings B in either mode, unlike the app_ values above, which follow the mode in
    // use.
    j["b_show_self"] = b->show_self;
    j["canvas_selected_w"] = selected.width;
    j["canvas_selected_h"] = selected.height;
    j["canvas_w"] = canvas.width;
    j["canvas_h"] = canvas.height;
    j["output_fps"] = output_fps;
    j["publish_fps"] = publish_fps;
    j["publish_bitrate_kbps"] = bitrate;
    j["vad_threshold"] = f32_json(vad_threshold);
    j["room_locked"] = room_locked;
    // The atomic values are loaded while the reply is written, so they can be newer than the
    // settings copied at the top.
    j["camera_cutout"] = st.capture.camera_cutout.load();
    j["camera_cutout_failed"] = st.capture.camera_cutout_failed.load();
    j["is_host"] = is_host;
    j["arrange_mode"] = arrange_mode;
    j["compose_locked"] = st.layout.compose_locked.load();
    j["host_fps_cap"] = st.layout.host_fps_cap.load();
    // Null when there is no host, so the key is present either way.
    j["host_id"] = host_id ? Json(*host_id) : Json(nullptr);
    j["my_user_id"] = my_id;
    j["encode_status"] = encode_status;
    j["vcam"] = st.compose.vcam.load();
    j["remote_dropout_frames"] = st.compose.remote_dropout_frames.load();
    j["room_bg"] = std::move(room_bg);
    j["layout_guide_on"] = guide_on;
    j["layout_guide_drawn"] = st.compose.layout_guide_drawn.load();
    j["share"] = std::move(share);
    // Runs while the layers, the name card and settings B are still locked, so nothing it calls
    // may lock one of them.
    j["room_items"] = room_items_json(st);
    j["stream_mode"] = st.compose.stream_mode.load();
    j["stream_view_open"] = st.compose.stream_view_open.load();
    j["stream_view_presents"] = st.compose.stream_view_presents.load();
    j["stream_overlay_presents"] = st.compose.stream_overlay_presents.load();
    j["stream_view_clicks"] = st.compose.stream_view_clicks.load();
    j["members"] = std::move(members);
    return j;
}

Json capabilities_json() {
    Json j = Json::object();
    j["talk_enabled"] = false;
    j["photo"] = config::photo_enabled();
    j["camera_cutout"] = config::camera_cutout_enabled();
    // The limit is 1 with room items enabled and 0 without.
    j["room_item_limit"] = uint32_t(config::room_items_enabled() ? 1 : 0);
    return j;
}

void register_state_commands(Commands& t) {
    t.add("get_state", [](AppState& app) { return ui_state_json(app); });
    t.add("get_capabilities", [] { return capabilities_json(); });
}

}  // namespace mirun::app::commands
