#include "app/compose/autofit_serve.hpp"

#include <algorithm>

#include "app/compose/alpha_pack.hpp"
#include "app/config/config.hpp"
#include "app/layers/canvas.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {
constexpr std::string_view kTarget = "mirun_app::compose::autofit";

capture::AutofitLayer fields_of(const LayerState& l) {
    capture::AutofitLayer f;
    f.trim = l.trim;
    f.src_rect = l.src_rect;
    f.alpha = l.alpha, f.chroma = l.chroma, f.chroma_auto = l.chroma_auto;
    f.chroma_rgb = l.chroma_rgb;
    f.threshold = l.threshold;
    f.key_color = l.auto_key;
    f.mask = static_cast<uint8_t>(l.mask);
    return f;
}
}  // namespace

std::expected<capture::AutofitReport, std::string> autofit_layer(SharedState& state, const std::string& layer_name,
                                                                  uint8_t shot, const TextureReadback& readback) {
    std::optional<LayerState> layer;
    {
        auto layers = state.layers.lock();
        auto it = std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == layer_name; });
        if (it != layers->end()) layer = *it;
    }
    if (!layer) return std::unexpected("レイヤーが見つかりません");
    std::optional<base::VideoFrame> picture;
    {
        auto frames = state.compose.layer_frames.lock();
        if (auto it = frames->find(layer_name); it != frames->end()) picture = it->second;
    }
    if (!picture && readback) {
        bool decoded = state.compose.decoded_textures.lock()->contains(layer_name);
        if (decoded) {
            auto got = readback(layer_name);
            if (got)
                picture = std::move(*got);
            else
                base::log::warn(kTarget, "オートフィット用 readback 失敗 ({}): {}", layer_name, got.error());
        }
    }
    if (!picture || picture->empty()) return std::unexpected("映像フレームがまだありません");
    auto fields = fields_of(*layer);
    if (layer->alpha_pack && !picture->own_alpha) {
        picture = unpack_alpha_cpu(*picture);
        fields.chroma = false, fields.alpha = true;
    } else if (picture->own_alpha) {
        fields.chroma = false, fields.alpha = true;
    }
    auto clamp_trim = [](float v) { return std::clamp(v, 0.0f, 0.45f); };
    float tw = (1 - clamp_trim(layer->trim[2]) - clamp_trim(layer->trim[3])) * static_cast<float>(picture->width) /
               std::max(layer->src_rect[2], 0.0001f);
    float th = (1 - clamp_trim(layer->trim[0]) - clamp_trim(layer->trim[1])) * static_cast<float>(picture->height) /
               std::max(layer->src_rect[3], 0.0001f);
    if (tw < 1 || th < 1) return std::unexpected("トリム範囲が狭すぎます");
    auto canvas = canvas_size();
    capture::FitGeometry geo;
    geo.box_aspect = (std::max(layer->rect.w, 0.0001f) * static_cast<float>(canvas.width)) /
                     (std::max(layer->rect.h, 0.0001f) * static_cast<float>(canvas.height));
    geo.source_aspect = tw / th;
    geo.mask = fields.mask;
    auto mask = capture::build_fg_mask(*picture, fields, 256);
    auto analysis = capture::analyze_autofit(mask);
    auto debug_dir = config::autofit_debug_dir().value_or("");
    if (auto* refusal = std::get_if<capture::AutofitRefusal>(&analysis)) {
        capture::dump_autofit_debug(debug_dir, layer_name, mask, capture::refusal_report(*refusal, shot));
        return std::unexpected(capture::refusal_text(*refusal));
    }
    const auto& a = std::get<capture::AutofitAnalysis>(analysis);
    auto framing = capture::autofit_with_fallback(a, geo, shot, config::autofit_no_fallback());
    auto report = capture::success_report(a, framing, geo, shot);
    capture::dump_autofit_debug(debug_dir, layer_name, mask, report);
    return report;
}

void serve_autofit_request(SharedState& state, const TextureReadback& readback) {
    // Taken out and the slot released before the analysis: a command that leaves a newer request
    // meanwhile must not wait for this one's read-backs; the newer one is served next tick.
    std::optional<AutofitRequest> taken;
    {
        auto slot = state.compose.autofit_request.lock();
        if (!slot->has_value()) return;
        taken = std::exchange(*slot, std::nullopt);
    }
    AutofitRequest& request = *taken;
    std::vector<AutofitResult> results;
    for (const auto& key : request.layer_keys) {
        auto r = autofit_layer(state, key, request.shot, readback);
        if (r)
            results.push_back({key, std::move(*r), std::nullopt});
        else
            results.push_back({key, std::nullopt, r.error()});
    }
    request.reply.send(std::move(results));
}

}  // namespace mirun::app
