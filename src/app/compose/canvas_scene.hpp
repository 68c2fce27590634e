#pragma once
// What the CPU canvas was drawn from at a tick. Drawn again from the same layers, ground and cards,
// a canvas kept from tick to tick differs only in the rows showing what its pictures changed, and
// only those are drawn: avatars change in a part of their rows from frame to frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/compose/draw.hpp"
#include "app/compose/drawn_spans.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {

struct CanvasScene {
    struct Picture {
        PictureView view;  // where it lay then: compared, never read
        base::PictureChange change;
    };
    uint32_t width = 0, height = 0;
    std::vector<LayerState> layers;
    std::vector<std::optional<Picture>> pictures;  // by layer
    std::optional<uint32_t> flat_ground;
    // Held, so that one pointer names one picture.
    std::shared_ptr<const std::vector<uint8_t>> room_bg, guide;
    bool share = false;
    std::optional<size_t> game_screen_index;
    bool badges = false;
    // The name cards are made from the layers by these.
    NamecardSettings cards;
    bool cards_share = false;
};

CanvasScene canvas_scene(uint32_t width, uint32_t height, const CpuComposeInputs& in,
                         const NamecardSettings& cards, bool cards_share);

// The bands of rows, each the canvas's whole width, where a canvas drawn from `now` can differ from
// one drawn from `was`: those showing the rows each picture changed since, or all of a picture that
// keeps no count. None when anything else differs, or a badge is drawn.
std::optional<DrawnSpans> bands_changed(const CanvasScene& was, const CanvasScene& now);

}  // namespace mirun::app
