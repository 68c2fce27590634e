#pragma once
// The cells the shared layout and the personal arrangement write: the arrangement settings of A and
// B, the name-card styles, the shared arrangement as last seen, the compose lock and the share
// placement. A library below the shared state, so the state can hold it while layout and
// arrangement include the state.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/store/settings.hpp"
#include "base/json_box.hpp"
#include "base/locked.hpp"

namespace mirun::app {

// The shared arrangement as this participant last saw or made it, by wire id (a user id, or an
// "item:" layer's own name), also for ids that have no layer yet.
struct LayoutHostState {
    std::string mode;  // the room's arrange mode; only "host" restricts who arranges
    std::optional<std::string> host_id;
    // Whom this participant last handed the host role to, until the next election.
    std::optional<std::string> handed_to;
    std::vector<std::string> order;  // front first
    std::unordered_map<std::string, NormRect> rects;
    std::unordered_map<std::string, bool> locks;
    std::unordered_map<std::string, base::JsonBox> props;  // style objects, merged key by key
    // The source rectangle each peer last announced with "srcrect", by user id.
    std::unordered_map<std::string, NormRect> src_rects;
    std::unordered_set<std::string> placed;
    // Newcomers the host left where they were because the compose lock was on: placed when it lifts.
    std::unordered_set<std::string> held_newcomers;
    std::unordered_set<std::string> restore_seen;
    // Every user id the current room has had (from its join on): layout messages about anyone
    // else are about nobody, and kept they would grow without end.
    std::unordered_set<std::string> members;
    // The room's other members as the service last listed them (its room-joined, peer-joined and
    // peer-left): what the host election picks from, as the service's own does.
    std::unordered_set<std::string> in_room;
};

// The own picture's compose-lock crop and trim, as fractions of the full picture.
struct SendCrop {
    std::optional<NormRect> crop;
    std::array<float, 4> trim{0, 0, 0, 0};  // top, bottom, left, right
    // Where the own material lies in the send composite's frame, as fractions of it (none: all of
    // it). Written by the compositor; the full picture is this part of the composite.
    std::optional<NormRect> content;
};

struct SavedAvatarRect {
    std::string layer;
    NormRect rect;
    MaskShape mask = MaskShape::none;
    bool operator==(const SavedAvatarRect&) const = default;
};

struct LayoutCells {
    base::Locked<ModeBSettings> app_a;
    base::Locked<ModeBSettings> app_b;
    std::atomic<bool> mode_b{false};
    base::Locked<std::unordered_map<std::string, LayerVisual>> b_visuals;
    base::Locked<std::unordered_map<std::string, LayerVisual>> a_visuals;
    base::Locked<std::vector<std::string>> b_order;
    // The shared drawing order as mode B found it: nobody may have sent a z-order to restore.
    base::Locked<std::vector<std::string>> a_order;
    // The name-card style in force, and the shared and the personal one kept while the other is.
    base::Locked<NamecardSettings> namecard;
    base::Locked<std::optional<NamecardSettings>> a_namecard;
    base::Locked<std::optional<NamecardSettings>> b_namecard;
    // B's show_self to put back when a game-screen share that turned it on ends.
    base::Locked<std::optional<bool>> saved_show_self;
    base::Locked<std::optional<std::string>> arrange_mode_pref;
    // Also written by net, which runs the room: host election and the room's events set the host
    // and the members, a peer gone takes its source rectangle along, and a session's end forgets the
    // host. And by room_items: an own item's place is part of the shared arrangement.
    base::Locked<LayoutHostState> layout_host;
    // Also written by net: a session's end unlocks, so the lobby and the next room start unlocked.
    std::atomic<bool> compose_locked{false};
    // Also written by output, whose send composite says where the own material lies (`content`),
    // and by net: a session's end takes the crop away.
    base::Locked<SendCrop> compose_crop;
    // Also written by net: the host's cap as the room announces it, and none at a session's end.
    std::atomic<uint32_t> host_fps_cap{60};

    // Where the own avatar sits in a game-screen share.
    base::Locked<std::vector<SavedAvatarRect>> share_avatar_rects;
    base::Locked<NormRect> share_avatar_rect{NormRect{0.67f, 0.67f, 0.33f, 0.33f}};
    std::atomic<bool> share_avatar_circle{false};
};

}  // namespace mirun::app
