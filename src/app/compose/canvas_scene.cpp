#include "app/compose/canvas_scene.hpp"

#include <algorithm>

namespace mirun::app {
namespace {

// A packed picture's rows are its frame's colour half and, below it, the grey of the same rows.
base::RowSpan picture_rows(const PictureView& p, base::RowSpan frame_rows) {
    if (!p.alpha_plane) return frame_rows;
    const uint32_t h = p.height;
    base::RowSpan rows{std::min(frame_rows.first, h), std::min(frame_rows.end, h)};
    rows.add({std::max(frame_rows.first, h) - h, std::max(frame_rows.end, h) - h});
    return rows;
}

}  // namespace

CanvasScene canvas_scene(uint32_t width, uint32_t height, const CpuComposeInputs& in,
                         const NamecardSettings& cards, bool cards_share) {
    CanvasScene s;
    s.width = width;
    s.height = height;
    if (in.layers) {
        s.layers = *in.layers;
        for (const auto& l : s.layers) {
            const base::VideoFrame* f = in.frame_of ? in.frame_of(l.name) : nullptr;
            if (f)
                s.pictures.push_back(CanvasScene::Picture{picture_of(*f, l), f->change});
            else
                s.pictures.emplace_back();
        }
    }
    s.flat_ground = flat_ground_word(in);
    if (in.room_bg) s.room_bg = in.room_bg->pixels;
    if (in.guide) s.guide = in.guide->pixels;
    s.share = in.share;
    s.game_screen_index = in.game_screen_index;
    s.badges = in.badges && !in.badges->empty();
    s.cards = cards;
    s.cards_share = cards_share;
    return s;
}

std::optional<DrawnSpans> bands_changed(const CanvasScene& was, const CanvasScene& now) {
    if (was.width != now.width || was.height != now.height || was.badges || now.badges ||
        was.layers != now.layers || was.pictures.size() != now.pictures.size() ||
        was.flat_ground != now.flat_ground || was.room_bg != now.room_bg || was.guide != now.guide ||
        was.share != now.share || was.game_screen_index != now.game_screen_index ||
        !(was.cards == now.cards) || was.cards_share != now.cards_share)
        return std::nullopt;
    DrawnSpans bands(now.width, now.height);
    const CanvasView view{nullptr, now.width, now.height};
    for (size_t i = 0; i < now.pictures.size(); ++i) {
        const auto &a = was.pictures[i], &b = now.pictures[i];
        if (!a && !b) continue;
        if (!a || !b || !same_shape(a->view, b->view)) return std::nullopt;
        const auto since = b->change.since(a->change.serial);
        const base::RowSpan source = since ? picture_rows(b->view, *since) : base::RowSpan{0, b->view.height};
        const auto rows = rows_showing(view, {&now.layers[i], b->view, 0}, source);
        if (!rows.empty())
            bands.add(0, static_cast<int>(rows.first), static_cast<int>(now.width),
                      static_cast<int>(rows.end));
    }
    return bands;
}

}  // namespace mirun::app
