// The frames the page decodes from an item's data URL, the completed item's layer, and the
// per-tick animation.
#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "app/layers/canvas.hpp"
#include "app/room_items/room_items.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::room_items {

namespace {

constexpr std::string_view kTarget = "mirun_app::room_items";
// The limit is inclusive, so the largest frame is 256 x 256 x 4 = 262,144 bytes, and 64 such
// frames hold an item to 16 MiB of pixels.
constexpr uint32_t kMaxSide = 256;
constexpr uint32_t kMaxFrames = 64;

// Zero becomes 100 ms and 1 to 10 become 10, so each stored duration is at least 10 ms and a tick
// of no time cannot turn a frame.
uint32_t display_time(uint32_t dur) {
    if (dur == 0) return 100;
    if (dur <= 10) return 10;
    return dur;
}

}  // namespace

// Frames of one item must come in index order from 0. False means either "taken, more to come" or
// "quietly dropped" for a name that is no item or has no known URL; true comes only with the last
// frame.
std::expected<bool, std::string> put_room_item_frame_impl(SharedState& st, const std::string& name, uint32_t index,
                                                          uint32_t total, uint32_t dur, std::vector<uint8_t> pixels,
                                                          uint32_t width, uint32_t height, const LayerAdded& on_added) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return std::unexpected(fmt::format("roomitem: サイズが不正です（{}x{}）", width, height));
    // The first factor is widened so the whole product is computed in 64 bits.
    if (pixels.size() != uint64_t{width} * height * 4)
        return std::unexpected(std::string("roomitem: サイズが width×height×4 と一致しません"));
    if (total == 0 || total > kMaxFrames || index >= total)
        return std::unexpected(fmt::format("roomitem: コマ番号が不正です（{}/{}）", index, total));
    if (!parse_item_name(name)) return false;
    // An item cleared while the page was still decoding has lost its URL, so its late frames end
    // here without an error.
    if (!st.room_items.room_item_urls.lock()->contains(name)) return false;
    const uint32_t shown_ms = display_time(dur);
    std::optional<RoomItem> complete;
    {
        auto assembly = st.room_items.room_item_assembly.lock();
        // Frame 0 replaces a half-finished assembly, which lets the page start the item over at
        // any point.
        if (index == 0) (*assembly)[name] = RoomItem{};
        auto it = assembly->find(name);
        if (it == assembly->end())
            return std::unexpected(fmt::format("roomitem: 1 コマ目が届いていません（{}/{}）", index, total));
        // The number of stored frames is the next index expected. With one frame stored, index 2
        // drops the assembly, and later frames fail until index 0 comes again.
        if (index != it->second.frames.size()) {
            assembly->erase(it);
            return std::unexpected(fmt::format("roomitem: コマの順番が乱れました（{}/{}）", index, total));
        }
        it->second.frames.push_back(
            std::make_shared<const base::VideoFrame>(base::VideoFrame{std::move(pixels), width, height, base::kFormatRgba}));
        it->second.durations_ms.push_back(shown_ms);
        if (index + 1 < total) return false;
        // The finished item is moved out so that the assembly lock is released before the other
        // cells are locked.
        complete = std::move(it->second);
        assembly->erase(it);
    }
    // The pointer and the count are taken before the item is moved into the map; the layer and the
    // log line still need them.
    SharedVideoFrame first = complete->frames.front();
    const size_t frames = complete->frames.size();
    // The new item carries idx 0 and elapsed_ms 0, so a replaced picture starts its animation
    // again.
    st.room_items.room_items.lock()->insert_or_assign(name, std::move(*complete));
    const bool added = store_room_item_frame(st, name, first);
    // The callback runs after the locks taken here are released, so it may take them itself.
    if (added && on_added) on_added(name);
    base::log::info(kTarget, "roomitem: decoded name={} frames={} w={} h={} added={}", name, frames, first->width,
                    first->height, added);
    return true;
}

// Returns true only when it created the layer. An existing layer keeps its rectangle and has just
// its keying flags set for straight alpha.
bool store_room_item_frame(SharedState& st, const std::string& name, SharedVideoFrame frame) {
    const uint32_t fw = frame->width, fh = frame->height;
    st.room_items.room_item_frames.lock()->insert_or_assign(name, std::move(frame));
    std::optional<NormRect> placed;
    {
        auto host = st.layout.layout_host.lock();
        if (auto it = host->rects.find(name); it != host->rects.end()) placed = it->second;
    }
    auto layers = st.layers.lock();
    if (auto i = find_layer_index(*layers, name)) {
        LayerState& l = (*layers)[*i];
        l.chroma = false;
        l.alpha = true;
        l.chroma_auto = false;
        return false;
    }
    LayerState l = default_layer(LayerKind::item, name, layers->size());
    l.alpha = true;
    l.nat_sized = true;
    if (placed) {
        l.rect = *placed;
    } else {
        // Without a stored rectangle the picture is centred at its own size. On a 1280 x 720
        // canvas a 256 x 256 frame gets w 0.2 and x 0.4; a side larger than the canvas is held to
        // 1 with offset 0.
        const CanvasSize canvas = canvas_size();
        const float w = std::min(static_cast<float>(fw) / canvas.width, 1.0f);
        const float h = std::min(static_cast<float>(fh) / canvas.height, 1.0f);
        l.rect = NormRect{(1 - w) / 2, (1 - h) / 2, w, h};
    }
    layers->push_back(std::move(l));
    return true;
}

uint32_t tick_elapsed_ms(double ms) {
    // Written as a negated comparison so that NaN gives 0 as well.
    if (!(ms > 0)) return 0;
    // Casting a double outside the target's range is undefined in C++, so large values are held to
    // the maximum first.
    if (ms >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

void advance_room_item_frames(SharedState& st, uint32_t elapsed) {
    std::vector<std::pair<std::string, SharedVideoFrame>> changed;
    {
        auto items = st.room_items.room_items.lock();
        for (auto& [name, item] : *items) {
            const size_t n = item.frames.size();
            // A still picture has nothing to advance, and skipping it also keeps n from being zero
            // in the remainders below.
            if (n < 2) continue;
            const uint64_t before = item.idx;
            // The sum is made in 64 bits and then capped, since a wrapped value would look like a
            // short tick.
            item.elapsed_ms = static_cast<uint32_t>(
                std::min<uint64_t>(uint64_t{item.elapsed_ms} + elapsed, std::numeric_limits<uint32_t>::max()));
            // One tick walks at most one whole cycle. With two frames of 100 ms, 350 ms takes two
            // steps, leaves 150 and returns to the same frame; the check after the loop then drops
            // that remainder to 0.
            for (size_t step = 0; step < n; ++step) {
                const uint32_t d = item.durations_ms[item.idx % n];
                if (item.elapsed_ms < d) break;
                item.elapsed_ms -= d;
                item.idx = (item.idx + 1) % n;
            }
            if (item.elapsed_ms >= item.durations_ms[item.idx % n]) item.elapsed_ms = 0;
            if (item.idx != before) changed.emplace_back(name, item.frames[item.idx % n]);
        }
    }
    if (changed.empty()) return;
    // The item may have been removed since the items lock was released, so only an existing entry
    // is updated and a removed item's picture is not brought back.
    auto frames = st.room_items.room_item_frames.lock();
    for (auto& [name, frame] : changed)
        if (auto it = frames->find(name); it != frames->end()) it->second = std::move(frame);
}

std::vector<RoomItemInfo> list_room_items(SharedState& st) {
    std::vector<RoomItemInfo> out;
    {
        auto items = st.room_items.room_items.lock();
        for (const auto& [name, item] : *items) out.push_back({name, item.frames.size(), item.idx});
    }
    // The map has no fixed order; sorting by name keeps the listing stable between calls.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

}  // namespace mirun::app::room_items
