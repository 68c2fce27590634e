// The game-screen share (mode C): its switch, which keeps the own source layers' places while the
// screen is shared and gives them back after; the frame the own avatar is baked into in the shared
// picture; and the host's style for another participant's shared tile.
#include <algorithm>

#include "app/arrangement/mode_b.hpp"
#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/layers/canvas.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/share_mode.hpp"
#include "app/layout/style_props.hpp"
#include "app/layout/trim_share.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::commands {

namespace {

constexpr std::string_view kTarget = "mirun_app::commands::layout";

// Known keys take their defaults when missing; one of the wrong type refuses the call.
struct ShareStyleArg {
    signal::ShareAvatarStyle style;
    static constexpr bool kRefusesRepeatedKeys = true;  // as the sharecmd message refuses them
    // Unknown keys are never looked up, so they pass. Each table pairs a key with the member it
    // fills, and the first bad value ends the read with its error, strings before numbers.
    static std::expected<ShareStyleArg, std::string> read_arg(const Json& j) {
        if (!j.is_object()) return std::unexpected(invalid_type(j, "struct ShareAvatarStyle"));
        ShareStyleArg out;
        auto& s = out.style;
        for (auto [key, field] : {std::pair{"shape", &s.shape}, std::pair{"pos", &s.pos}}) {
            if (!j.contains(key)) continue;
            auto v = read_string(j[key]);
            if (!v) return std::unexpected(v.error());
            *field = std::move(*v);
        }
        for (auto [key, field] : {std::pair{"size", &s.size}, std::pair{"scale", &s.scale}, std::pair{"offX", &s.off_x},
                                  std::pair{"offY", &s.off_y}, std::pair{"ck", &s.ck}}) {
            if (!j.contains(key)) continue;
            auto v = read_f64(j[key]);
            if (!v) return std::unexpected(v.error());
            *field = *v;
        }
        return out;
    }
};

// Takes the name, place and mask of each own source layer; restore_share_layers later finds the
// layer again by that name, whatever its position in the list has become.
std::vector<SavedAvatarRect> collect_share_layers(const std::vector<LayerState>& layers) {
    std::vector<SavedAvatarRect> out;
    for (const auto& l : layers)
        if (is_own_source(l.kind)) out.push_back({l.name, l.rect, l.mask});
    return out;
}

// A saved entry whose layer has gone is simply not used. An own layer without an entry, such as
// one added during the share, gets the fixed default place with no mask.
void restore_share_layers(std::vector<LayerState>& layers, const std::vector<SavedAvatarRect>& saved) {
    for (auto& l : layers) {
        if (!is_own_source(l.kind)) continue;
        auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedAvatarRect& s) { return s.layer == l.name; });
        if (it != saved.end()) {
            l.rect = it->rect;
            l.mask = it->mask;
        } else {
            l.rect = NormRect{0.15f, 0.15f, 0.5f, 0.5f};
            l.mask = MaskShape::none;
            l.nat_sized = false;
        }
    }
}

std::expected<void, std::string> set_share_mode(AppState& app, bool on) {
    auto& st = *app.shared;
    // Refuses both directions before anything is read or changed, so switching off fails here too
    // while the feature is disabled.
    if (!config::gameshare_enabled()) return std::unexpected(std::string("gameshare disabled"));
    const bool was_on = st.capture.share_on.load();
    if (on) {
        std::vector<SavedAvatarRect> saved;
        {
            auto layers = st.layers.lock();
            // The check comes before any write, so a refusal leaves the share flag and the saved
            // places as they were.
            if (std::none_of(layers->begin(), layers->end(), [](const LayerState& l) { return l.name == kGameScreenLayer; }))
                return std::unexpected(std::string("no game source"));
            // Collected under the same lock as the check. A repeated switch-on must not collect
            // again, because the layers may have been moved since and the first saved places would
            // be lost.
            if (!was_on) saved = collect_share_layers(*layers);
        }
        if (!was_on) *st.layout.share_avatar_rects.lock() = std::move(saved);
        // Raised after the places are stored, so a switch-off that finds the flag set also finds
        // what it has to restore.
        st.capture.share_on.store(true);
    } else {
        // The exchange lets just the call that really ends the share restore. A second switch-off
        // would otherwise run with an empty list and throw every own layer to the default place.
        if (st.capture.share_on.exchange(false)) {
            const auto saved = st.layout.share_avatar_rects.snapshot();
            // The temporary lock lives until the end of the statement, so the layers stay locked
            // for the whole restore.
            restore_share_layers(*st.layers.lock(), saved);
            st.layout.share_avatar_rects.lock()->clear();
            base::log::info(kTarget, "C 解除: アバター配置を戻す restored={}", saved.size());
        }
        *st.capture.game_source.lock() = SourceNone{};
        // These resets run on every switch-off, even when no share was on. The source is emptied
        // before the changed flag goes up, so a reader woken by the flag sees the new source.
        st.capture.game_trim_manual_request.store(false);
        st.capture.game_source_changed.store(true);
        base::log::info(kTarget, "C 解除: ゲーム画面スロットを閉じる");
    }
    if (config::gameshare_ab_enabled() && st.layout.mode_b.load()) {
        // Only a real change of the share touches the setting. The old value is saved just when it
        // was off; if the own layer was already shown, the slot stays empty and the end of the
        // share changes nothing.
        if (on && !was_on) {
            if (!st.layout.app_b.lock()->show_self) {
                *st.layout.saved_show_self.lock() = false;
                // The share goes on whether or not this is saved (a failure is logged).
                (void)arrangement::set_show_self(st, true);
                base::log::info(kTarget, "共有開始（B 中）: 自分を表示を一時 ON（確認用）");
            }
        } else if (!on && was_on) {
            // Takes the saved value and empties the slot in one step, so it is given back once.
            const auto prev = std::exchange(*st.layout.saved_show_self.lock(), std::nullopt);
            if (prev) {
                (void)arrangement::set_show_self(st, *prev);
                base::log::info(kTarget, "共有解除: 自分を表示を元へ戻す prev={}", *prev);
            }
        }
    }
    base::log::info(kTarget, "ゲーム画面共有 切替 on={}", on);
    layout::apply_share_mode(st);
    if (auto own = layout::local_layer_name(st)) layout::send_style_op(st, *own);
    // A closed channel only means no network thread is listening; the switch itself holds.
    (void)app.net_tx.send(net::RestartPipeline{});
    return {};
}

void set_share_avatar_rect(AppState& app, const std::string& pos, float size, const std::optional<std::string>& shape_arg) {
    auto& st = *app.shared;
    const CanvasSize canvas = canvas_size();
    // Cast before dividing, since 16:9 in whole numbers would give 1. On such a canvas a circle of
    // height 0.3 becomes 0.3 / 1.7778 = 0.16875 wide.
    const float aspect = float(canvas.width) / float(canvas.height);
    const std::string shape = shape_arg.value_or("rect169");
    const NormRect r = layout::place_share_avatar(pos, size, aspect, shape);
    *st.layout.share_avatar_rect.lock() = r;
    // Only the exact word sets the flag; any other shape clears what an earlier call had set.
    st.layout.share_avatar_circle.store(shape == "circle");
    base::log::info(kTarget, "共有アバター位置を設定 pos={} size={} shape={} rect=[{}, {}, {}, {}]", pos, size, shape,
                    r.x, r.y, r.w, r.h);
}

// Returns how many messages were handed on, which becomes the command's answer. A caller who is
// not the host gets 0, not an error.
uint32_t send_share_style(AppState& app, const std::vector<std::string>& to, const signal::ShareAvatarStyle& style) {
    auto& st = *app.shared;
    if (!layout::is_host(st)) {
        base::log::debug(kTarget, "sharecmd は非ホストからは送らない（無視）");
        return 0;
    }
    const std::string me = st.session.my_user_id.snapshot();
    // The ids are copied so that the peers lock is released before anything is sent.
    std::unordered_set<std::string> known;
    {
        auto peers = st.session.peers.lock();
        for (const auto& [id, _] : *peers) known.insert(id);
    }
    uint32_t sent = 0;
    for (const auto& id : to) {
        // Empty, own and unknown ids are skipped without an error. An id listed twice is sent
        // twice and counted twice.
        if (id.empty() || id == me || !known.contains(id)) continue;
        layout::send_sharecmd(st, id, style);
        ++sent;
    }
    base::log::info(kTarget, "sharecmd 送信 sent={} shape={} pos={}", sent, style.shape, style.pos);
    return sent;
}

}  // namespace

void register_share_commands(Commands& t) {
    t.add("set_share_mode", {"on"}, [](AppState& app, bool on) { return set_share_mode(app, on); });
    t.add("set_share_avatar_rect", {"pos", "size", "shape"},
          [](AppState& app, std::string pos, float size, std::optional<std::string> shape) {
              set_share_avatar_rect(app, pos, size, shape);
          });
    t.add("send_share_style", {"to", "style"}, [](AppState& app, std::vector<std::string> to, ShareStyleArg style) {
        return send_share_style(app, to, style.style);
    });
}

}  // namespace mirun::app::commands
