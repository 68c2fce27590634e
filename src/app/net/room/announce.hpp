#pragma once
// What other participants announce about themselves: name cards, speaking, and the host's
// frame-rate cap.
#include <cstdint>
#include <optional>
#include <string>

#include "app/net/room/events.hpp"

namespace mirun::app::net {

struct Namecard {
    std::string from, name, title;
    std::optional<std::string> source_type;
    std::optional<double> nw, nh;
    bool alpha_pack = false;
};

// A card declares video with a non-empty source type, or with a width and height both above 0.
bool namecard_declares_video(const Namecard& card);

// Records the card; a card without video drops the peer's received layer (its place is saved first).
void on_namecard(SharedState& state, const RoomEventPorts& ports, const Namecard& card);
void on_speaking(SharedState& state, const std::string& from, bool active);
// Only the recorded host sets the cap; 0 counts as 1.
void on_host_fps(SharedState& state, const std::string& from, uint32_t cap);

}  // namespace mirun::app::net
