#pragma once
// What this participant tells the room about its own things: the character badge, the still
// picture it shows as its avatar, the offered
// room background and its withdrawal, the host's background choice, the entry background of the
// own layer and the shared name-card style; and how a received name-card style is applied.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/store/badge_files.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

void send_char_badge(SharedState& state, bool include_image);
// The own badge drawn over the own layer: its settings under the own user id and, with
// `queue_image`, its picture queued for the page to decode.
void keep_own_badge(SharedState& state, const std::string& me, const LocalBadge& badge, bool queue_image);
// Sent only while the still picture is the selected source; `to` limits it to one newcomer.
void send_image_source(SharedState& state, const std::optional<std::string>& to);
void withdraw_image_source(SharedState& state);
void send_room_bg_offer(SharedState& state, const std::optional<std::string>& to);
void withdraw_room_bg_offer(SharedState& state);
void send_room_bg_select(SharedState& state, const std::optional<std::string>& to);
void send_entry_bg(SharedState& state);
void share_namecard_style(SharedState& state);

nlohmann::json namecard_style_message(const NamecardSettings& settings);
// Keys of the wrong type are skipped one by one; out-of-range numbers are clamped.
void apply_namecard_style_keys(NamecardSettings& settings, const nlohmann::json& message);
// The "namecard-style" arm of the layout receiver.
void apply_namecard_style(SharedState& state, const std::string& from, const nlohmann::json& message);

}  // namespace mirun::app::layout
