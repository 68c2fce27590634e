#include "app/compose/gpu_draw_list.hpp"

#include <algorithm>

#include "app/namecard/layer_cards.hpp"

namespace mirun::app {

namespace {

uint32_t pack4(const std::array<uint8_t, 4>& c) {
    return c[0] | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16) | (uint32_t{c[3]} << 24);
}

}  // namespace

uint8_t key_mode_of_rgb(std::array<uint8_t, 3> c) {
    const auto [r, g, b] = c;
    if (r > g && b > g) return 3;
    if (g >= r && g >= b) return 1;
    if (b >= r) return 2;
    return 0;
}

std::optional<BadgePlacement> badge_placement(const LayerState& l, const BadgeEntry& badge, CanvasSize canvas) {
    const float W = static_cast<float>(canvas.width), H = static_cast<float>(canvas.height);
    const float left = l.rect.x * W, top = l.rect.y * H - l.bounce_offset;
    const float width = l.rect.w * W, height = l.rect.h * H;
    const float size = static_cast<float>(badge.size) * std::min(width, height) / 100.f;
    if (!(size >= 4)) return std::nullopt;
    const float cx = left + width * (0.85f + badge.off_x / 100.f);
    const float cy = top + height * (0.85f + badge.off_y / 100.f);
    return BadgePlacement{cx - size / 2, cy - size / 2, size};
}

LayerDrawList build_gpu_layer_list(const DrawListInputs& in) {
    LayerDrawList out;
    const bool share = in.share_shape != ShareShape::off;
    std::optional<size_t> game_index;
    if (share) {
        game_index = find_layer_of_kind(in.layers, LayerKind::game_screen);
    }
    out.draws.reserve(in.sources.size());
    out.hit_indices.reserve(in.sources.size());
    const float W = static_cast<float>(in.canvas.width), H = static_cast<float>(in.canvas.height);

    for (const auto& item : in.sources) {
        const LayerState& l = in.layers[item.layer_index];
        LayerDraw d;
        if (in.namecards)
            if (auto it = in.namecards->find(l.name); it != in.namecards->end()) d.namecard = it->second;
        if (in.peer_badges) {
            if (auto key = badge_user_id(l, in.own_layer_name, in.my_user_id))
                if (auto it = in.peer_badges->find(*key); it != in.peer_badges->end()) {
                    const BadgeEntry& b = it->second;
                    if (b.show && l.visible && b.bitmap && b.bitmap->width && b.bitmap->height)
                        if (auto p = badge_placement(l, b, in.canvas)) {
                            d.badge = *b.bitmap;
                            d.badge_rect = {p->left / W, p->top / H, p->size / W, p->size / H};
                        }
                }
        }
        bool packable = false, own_alpha = false;
        uint32_t src_w = 0, src_h = 0;
        if (auto* s = std::get_if<SpoutSenderSource>(&item.source)) {
            d.source = render::SharedSource{s->width, s->height, s->handle};
        } else if (auto* p = std::get_if<SharedPixelsSource>(&item.source)) {
            d.source = render::PixelsSource{p->pixels,
                                            p->key,
                                            p->width,
                                            p->height,
                                            p->bgra ? render::PixelFormat::bgra : render::PixelFormat::rgba,
                                            p->change};
            packable = !p->own_alpha;
            own_alpha = p->own_alpha;
            src_w = p->width;
            src_h = p->height;
        } else if (auto* t = std::get_if<TextureSource>(&item.source)) {
            d.device_texture = render::DeviceTexture{t->texture, t->width, t->height};
            packable = true;
            src_w = t->width;
            src_h = t->height;
        }
        d.chroma_mode = !l.chroma ? 0 : l.chroma_auto ? l.auto_key : key_mode_of_rgb(l.chroma_rgb);
        const uint32_t border = l.border_rgb[0] | (uint32_t{l.border_rgb[1]} << 8) | (uint32_t{l.border_rgb[2]} << 16);
        const uint32_t ring = in.speak_color ? in.speak_color(border, l.speak_level) : border;
        d.ring_rgb = {static_cast<uint8_t>(ring & 0xFF), static_cast<uint8_t>((ring >> 8) & 0xFF),
                      static_cast<uint8_t>((ring >> 16) & 0xFF)};
        d.bounce_px = l.bounce_offset;
        d.brightness = l.brighten_on_speak && !l.speaking ? 0.5f : 1.0f;
        d.namecard_offset = in.namecard_offset_y;
        d.rect = {l.rect.x, l.rect.y, l.rect.w, l.rect.h};
        if (d.namecard) {
            const NormRect at = namecard_anchor(l, in.canvas.width, in.canvas.height);
            if (!(at == l.rect)) d.namecard_rect = std::array<float, 4>{at.x, at.y, at.w, at.h};
        }
        d.trim = l.trim;
        d.src_rect = l.src_rect;
        d.avatar_offset = l.avatar_offset;
        d.avatar_scale = l.avatar_scale;
        d.threshold = l.threshold;
        d.border_radius = l.border_radius;
        d.corner_mask = l.corner_mask;
        d.bg_rgba = pack4(l.bg_rgba);
        d.bg_rgba2 = pack4(l.bg_rgba2);
        d.border_width = l.border_width;
        d.alpha = l.alpha;
        d.mask = static_cast<uint8_t>(l.mask);
        d.grad_dir = l.grad_dir;
        if (own_alpha) {
            d.chroma_mode = 0;
            d.alpha = true;
        }
        if (packable && in.alpha_pack_recv)
            if (auto it = in.alpha_pack_recv->find(l.name);
                it != in.alpha_pack_recv->end() && it->second == std::pair{src_w, src_h}) {
                d.chroma_mode = 0;
                d.alpha = true;
                d.alpha_packed = true;
            }

        if (in.build_send && !is_from_room(l.kind) && !(share && l.kind == LayerKind::image)) {
            LayerDraw s = d;
            s.namecard.reset();
            s.badge.reset();
            s.border_radius = 0;
            s.border_width = 0;
            s.bounce_px = 0;
            if (!share) {
                s.rect = {0, 0, 1, 1};
                s.mask = 0;
                s.avatar_scale = 1;
                s.avatar_offset = {0, 0};
                s.namecard_offset = 0;
                if (!in.send_keeps_chroma) s.chroma_mode = 0;
                out.send_draws.push_back(std::move(s));
            } else if (l.kind == LayerKind::game_screen) {
                s.rect = {0, 0, 1, 1};
                s.mask = 3;
                s.chroma_mode = 0;
                s.alpha = false;
                s.corner_mask = 0;
                s.avatar_scale = 1;
                s.avatar_offset = {0, 0};
                out.send_draws.push_back(std::move(s));
                out.send_keys.push_back(0);
            } else {
                s.rect = {in.share_rect.x, in.share_rect.y, in.share_rect.w, in.share_rect.h};
                s.mask = in.share_shape == ShareShape::circle ? 1 : 3;
                out.send_draws.push_back(std::move(s));
                out.send_keys.push_back(1);
            }
        }
        if (l.visible) {
            size_t hit = item.layer_index;
            if (share && game_index && is_own_source(l.kind)) hit = *game_index;
            out.draws.push_back(std::move(d));
            out.hit_indices.push_back(hit_index_byte(hit));
        }
    }
    if (share) {
        // Game screen first, the rest in layer order.
        std::vector<size_t> order(out.send_draws.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out.send_keys[a] < out.send_keys[b]; });
        std::vector<LayerDraw> draws;
        std::vector<uint8_t> keys;
        for (size_t i : order) {
            draws.push_back(std::move(out.send_draws[i]));
            keys.push_back(out.send_keys[i]);
        }
        out.send_draws = std::move(draws);
        out.send_keys = std::move(keys);
    }
    return out;
}

}  // namespace mirun::app
