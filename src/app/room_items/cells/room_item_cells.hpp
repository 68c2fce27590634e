#pragma once
// The cells the room items write: every item's data URL, the ones waiting for the page, the items
// still arriving and the complete ones with the frame each shows now. A library below the shared
// state, so the state can hold it while room_items includes the state.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/locked.hpp"
#include "base/video_frame.hpp"

namespace mirun::app {

// A room item's decoded pictures: straight-alpha RGBA frames, each shown for its own time. The
// frames never change once stored, so the shown one is handed out by reference.
using SharedVideoFrame = std::shared_ptr<const base::VideoFrame>;
struct RoomItem {
    std::vector<SharedVideoFrame> frames;
    std::vector<uint32_t> durations_ms;
    uint64_t idx = 0;
    uint32_t elapsed_ms = 0;
};

// By item name: every known data URL, the URLs waiting for the page (at most one per name), the
// items whose frames are still arriving, the complete ones, and the frame each item layer shows
// now (the compositor reads it in place of layer_frames).
struct RoomItemCells {
    base::Locked<std::unordered_map<std::string, std::string>> room_item_urls;
    base::Locked<std::deque<std::pair<std::string, std::string>>> pending_room_items;
    base::Locked<std::unordered_map<std::string, RoomItem>> room_item_assembly;
    base::Locked<std::unordered_map<std::string, RoomItem>> room_items;
    base::Locked<std::unordered_map<std::string, SharedVideoFrame>> room_item_frames;
};

}  // namespace mirun::app
