// Auto-fit commands: ask the compositor to frame avatars and apply what it found.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/config/config.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"
#include "base/threads.hpp"
#include "capture/autofit.hpp"

namespace mirun::app::commands {
namespace {

// How long the answer may wait for the compositor's tick (one frame and the analysis, as a rule).
constexpr auto kReplyWait = std::chrono::seconds(2);
// Used both when the wait runs out and when the waiting thread cannot be started.
constexpr const char* kNoFrameText = "映像フレームを取得できませんでした（キャプチャ中か確認してください）";

// The match is exact and case-sensitive. A missing or unknown name, "Bust" for example, falls
// through to 0.
uint8_t shot_of(const std::optional<std::string>& shot) {
    if (shot == "shoulder") return 1;
    if (shot == "bust") return 2;
    if (shot == "waist") return 3;
    return 0;
}

// All three keys are present in each result, with null for what is missing, so the page can read
// them without testing for the key.
Json result_json(const AutofitResult& r) {
    Json j;
    j["layer"] = r.layer;
    j["report"] = r.report ? Json::parse(capture::serialize_autofit_report(*r.report)) : Json(nullptr);
    j["error"] = r.error ? Json(*r.error) : Json(nullptr);
    return j;
}

using Fitted = std::expected<std::vector<Json>, std::string>;

// Runs on the waiting thread. Layers are matched by name, so one removed during the wait is simply
// not found. A result without a report changes no layer but still goes into `out` with its error.
// The inner block ends the layers lock before send_style_op is called.
void apply_results(SharedState& st, std::vector<AutofitResult>& results, std::vector<Json>& out) {
    for (auto& r : results) {
        if (r.report) {
            {
                auto layers = st.layers.lock();
                for (auto& l : *layers)
                    if (l.name == r.layer) {
                        // Only the layer gets the clamped values: a scale of 7.5 is stored as 6.0
                        // and an offset of -0.8 as -0.5, while the report sent to the page keeps
                        // the original numbers.
                        l.avatar_scale = std::clamp(r.report->scale, 0.2f, 6.0f);
                        l.avatar_offset = {std::clamp(r.report->offset_x, -0.5f, 0.5f),
                                           std::clamp(r.report->offset_y, -0.5f, 0.5f)};
                    }
            }
            layout::send_style_op(st, r.layer);
        }
        out.push_back(result_json(r));
    }
}

// Leaves the request for the compositor's next tick and returns; the answer comes from a thread of
// its own that waits for the compositor, since a command's body runs on the window's event loop.
void fit(std::shared_ptr<SharedState> st, std::vector<std::string> keys, uint8_t shot,
         std::function<void(Fitted)> done) {
    // These refusals call `done` on the caller's thread, before anything is put in the request
    // slot.
    if (!config::autofit_enabled()) return done(std::unexpected("自動フィットは無効化されています"));
    if (!may_arrange(*st)) return done(std::unexpected("構図ロック中はレイアウトを編集できません"));
    if (keys.empty()) return done(std::unexpected("対象のレイヤーがありません"));
    // The sender travels with the request. The slot holds one request, so a new one replaces any
    // that no tick has taken yet, and the earlier caller then gets no results.
    auto [tx, rx] = base::make_channel<std::vector<AutofitResult>>();
    *st->compose.autofit_request.lock() = AutofitRequest{std::move(keys), shot, std::move(tx)};
    // The shared_ptr keeps the closure copyable even if the receiver can only be moved. Holding
    // `st` by value keeps the shared state alive for the detached thread.
    auto wait = [st, done, rx = std::make_shared<decltype(rx)>(std::move(rx))]() {
        auto results = rx->recv_for(kReplyWait);
        // After a time-out the request may still sit in the slot. Results that come later are not
        // applied, because applying them is this thread's job.
        if (!results) return done(std::unexpected(kNoFrameText));
        std::vector<Json> out;
        apply_results(*st, *results, out);
        done(std::move(out));
    };
    auto waiter = base::spawn_thread("autofit-wait", wait);
    if (waiter)
        waiter->detach();
    else
        done(std::unexpected(kNoFrameText));
}

}  // namespace

// Of "WGC monitor 0", "image:1" and "Spout: Avatar 1", the first and third are kept.
static std::vector<std::string> collect_autofit_layer_keys(SharedState& st) {
    std::vector<std::string> keys;
    for (const auto& l : *st.layers.lock())
        if (!l.name.starts_with("image:") && !l.name.starts_with("item:")) keys.push_back(l.name);
    return keys;
}

void register_autofit_commands(Commands& t) {
    t.add_deferred("auto_fit_avatar", {"idx", "shot"},
                   [](AppState& app, Reply reply, uint64_t idx, std::optional<std::string> shot) {
                       std::string key;
                       {
                           // The index counts only at this moment. From here on the copied name
                           // identifies the layer, so reordering during the wait cannot shift the
                           // fit to another one.
                           auto layers = app.shared->layers.lock();
                           if (idx >= layers->size()) return reply(std::unexpected("レイヤーが選択されていません"));
                           key = (*layers)[idx].name;
                       }
                       fit(app.shared, {key}, shot_of(shot), [reply](Fitted r) {
                           if (!r) return reply(std::unexpected(r.error()));
                           reply(r->empty() ? "null" : r->front().dump());
                       });
                   });
    // Once the results arrive the reply is a success holding an array, even if single layers
    // failed; their errors are in their own entries.
    t.add_deferred("auto_fit_avatar_all", {"shot"}, [](AppState& app, Reply reply, std::optional<std::string> shot) {
        fit(app.shared, collect_autofit_layer_keys(*app.shared), shot_of(shot), [reply](Fitted r) {
            if (!r) return reply(std::unexpected(r.error()));
            reply(Json(*r).dump());
        });
    });
}

}  // namespace mirun::app::commands
