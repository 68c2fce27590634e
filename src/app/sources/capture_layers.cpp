/*
 * Keeps the captured layers in step with the chosen sources and moves their newest pictures into
 * the shared layer frames. tick() drives it: reconcile() compares the wanted sources with the
 * layer list and starts or removes captures, poll_starts() turns finished starts into layers with
 * slots, and update_frames() reads each slot and publishes its picture. Captures open and stop on
 * detached threads, because both can block; a StartJob carries the result of an opening back. The
 * layer list, parked layers and pictures live in SharedState, each behind its own lock, and the
 * layer list is locked before the others where they nest.
 */
#include "app/sources/capture_layers.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/config/config.hpp"
#include "app/diag/stats.hpp"
#include "app/output/spout_names.hpp"
#include "app/layers/canvas.hpp"
#include "app/sources/title_bar_trim.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "capture/spout.hpp"

namespace mirun::app::sources {

namespace wgc = mirun::capture;

// Shared by the start thread and its entry in pending_, with `mu` guarding the other fields.
// Either the thread stores a result before `abandoned` is set, and the tick side takes it, or it
// finds `abandoned` set and drops the capture itself, so a late capture has exactly one owner.
struct StartJob {
    std::mutex mu;
    bool done = false;
    bool abandoned = false;
    std::optional<std::expected<SlotCapture, std::string>> result;
};

namespace {

constexpr std::string_view kTarget = "mirun_app::compositor";
constexpr auto kReconcilePeriod = std::chrono::seconds(2);
constexpr auto kFullscreenPeriod = std::chrono::seconds(1);
constexpr auto kSlowStop = std::chrono::seconds(2);
constexpr const char* kSelected = "WGC monitor 0";
constexpr const char* kGame = "game screen";
constexpr const char* kAvatarImage = "avatar image";

std::mutex g_hooks_mu;
LayoutHooks g_hooks;
// Hands out a copy, so the hooks run without g_hooks_mu held and a hook may itself call
// set_layout_hooks().
LayoutHooks hooks() {
    std::lock_guard lock(g_hooks_mu);
    return g_hooks;
}

bool has_layer(const std::vector<LayerState>& layers, std::string_view name) {
    return std::any_of(layers.begin(), layers.end(), [&](const LayerState& l) { return l.name == name; });
}

// Covers WGC and camera slots only; Spout slots get their label in count_spout_frames(), so
// whatever is not WGC here is a camera.
std::string sample_label(const std::string& name, const SlotCapture& c) {
    if (name == kGame) return "ゲーム画面";
    return std::holds_alternative<wgc::WgcCapture>(c) ? "ウィンドウ/画面" : "カメラ";
}

using Opener = std::function<std::expected<SlotCapture, std::string>()>;
// The openers run later on the start thread, so they own copies of their arguments rather than
// references to the caller's.
Opener monitor_opener(uint32_t idx) {
    return [idx]() -> std::expected<SlotCapture, std::string> {
        auto c = wgc::start_wgc_monitor_capture(idx);
        if (!c) return std::unexpected(c.error());
        return SlotCapture(std::move(*c));
    };
}
Opener window_opener(std::string title) {
    return [title = std::move(title)]() -> std::expected<SlotCapture, std::string> {
        auto c = wgc::start_wgc_window_capture(title);
        if (!c) return std::unexpected(c.error());
        return SlotCapture(std::move(*c));
    };
}
Opener camera_opener(uint32_t idx, bool selected) {
    return [idx, selected]() -> std::expected<SlotCapture, std::string> {
        auto c = open_camera_source(idx, selected);
        if (!c) return std::unexpected(c.error());
        return SlotCapture(std::move(*c));
    };
}

// "text: error", with the fields after a line break in `text` put after the error.
std::string failure_line(std::string_view text, std::string_view error) {
    // With text "selected window open failed:\n title=Foo" and error "not found" this gives
    // "selected window open failed: not found title=Foo"; the cut + 2 skips the colon and the line
    // break but keeps the space before the field.
    auto cut = text.find(":\n");
    if (cut == std::string_view::npos) return fmt::format("{}: {}", text, error);
    return fmt::format("{}: {}{}", text.substr(0, cut), error, text.substr(cut + 2));
}

void opaque(base::VideoFrame& f) {
    // Walks the fourth byte of each 4-byte pixel: a picture of two pixels has 8 bytes, and bytes 3
    // and 7 are set.
    for (size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
}

}  // namespace

void set_layout_hooks(LayoutHooks h) {
    std::lock_guard lock(g_hooks_mu);
    g_hooks = std::move(h);
}

namespace {

// Stops still running when the process ends would close their X connections while the libraries
// are being unloaded; the count lets the last owner wait for them, within a bound. Never destroyed,
// since a stop left behind may finish during exit.
struct RetiringCaptures {
    std::mutex mu;
    std::condition_variable done;
    // Process-wide count of stops under way, guarded by `mu`; it is not kept per CaptureLayers
    // object.
    int running = 0;
};
RetiringCaptures& retiring() {
    static auto* r = new RetiringCaptures();
    return *r;
}

}  // namespace

// Takes ownership and stops the capture away from the compositor thread. The shared box keeps the
// capture owned here as well, so it is not lost when the thread cannot be created.
void retire_capture(SlotCapture capture) {
    auto box = std::make_shared<SlotCapture>(std::move(capture));
    auto& r = retiring();
    {
        std::lock_guard lock(r.mu);
        // Raised before the thread exists, so a wait that begins right after this call already
        // sees the stop as running.
        ++r.running;
    }
    auto t = base::spawn_thread("capture-stop", [box, &r]() mutable {
        auto t0 = Clock::now();
        box.reset();
        if (auto took = Clock::now() - t0; took > kSlowStop)
            base::log::warn(kTarget, "capture stop took {} ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        std::lock_guard lock(r.mu);
        --r.running;
        r.done.notify_all();
    });
    if (t) {
        t->detach();
        return;
    }
    // Without a thread the capture stops here; `box` is the last owner.
    std::lock_guard lock(r.mu);
    --r.running;
}

// Returns false when the bound passes with stops still running; those go on by themselves.
bool wait_for_retired_captures(std::chrono::milliseconds bound) {
    auto& r = retiring();
    std::unique_lock lock(r.mu);
    return r.done.wait_for(lock, bound, [&] { return r.running == 0; });
}

CaptureLayers::CaptureLayers(std::shared_ptr<SharedState> state, KeyDetectFn detect_keys)
    : state_(std::move(state)), detect_keys_(std::move(detect_keys)) {}

// Waits at most two seconds (kSlowStop), so a stuck device delays the shutdown but cannot hang it.
CaptureLayers::~CaptureLayers() {
    stop_all();
    if (!wait_for_retired_captures(kSlowStop)) base::log::warn(kTarget, "a capture is still stopping; left behind");
}

void CaptureLayers::stop_all() {
    while (!pending_.empty()) drop_pending(pending_.back().layer);
    // The names are copied first because remove_slot() erases from slots_, which would invalidate
    // an iteration over it.
    std::vector<std::string> names;
    for (const auto& [name, slot] : slots_) names.push_back(name);
    for (const auto& n : names) remove_slot(n);
    next_reconcile_.reset();
}

// Ends the selected source and the game screen but leaves Spout slots alone, since those only read
// shared memory when asked. Only slots and pending starts go: the entries in state_->layers stay,
// and reconcile() opens neither source again while its layer is still listed. Clearing
// next_reconcile_ makes the next tick reconcile at once.
void CaptureLayers::stop_for_idle() {
    for (const std::string name : {kSelected, kGame}) {
        drop_pending(name);
        remove_slot(name);
    }
    next_reconcile_.reset();
}

// Ends everything tied to the slot: spare pixels, published picture, cut-out worker and capture.
// An unknown name is no error, which reconcile() relies on when it clears a name before adding it.
// It locks layer_frames, and reconcile() calls it with the layer list locked, so code holding
// layer_frames must not go on to lock the layer list.
void CaptureLayers::remove_slot(const std::string& name) {
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    CaptureSlot slot = std::move(it->second);
    slots_.erase(it);
    spare_pixels_.erase(name);
    // has_frame is set once a picture was accepted for publishing; without one there is nothing to
    // erase and the lock is not needed.
    if (slot.has_frame) state_->compose.layer_frames.lock()->erase(name);
    if (slot.cutout) {
        // The worker ends with its handle; like a capture it may take a moment.
        auto worker = std::make_shared<std::unique_ptr<CutoutWorker>>(std::move(slot.cutout));
        // The thread resets the inner pointer, so the worker ends there even while this function
        // still holds the outer one. If no thread can be created, the worker ends here when
        // `worker` goes out of scope.
        if (auto t = base::spawn_thread("capture-stop", [worker] { worker->reset(); })) t->detach();
    }
    retire_capture(std::move(slot.capture));
}

bool CaptureLayers::pending_for(const std::string& layer) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.layer == layer; });
}

// Gives up the starts of this layer without waiting for them. A start still opening finds
// `abandoned` set and discards its capture on its own thread; one that has already finished left
// its capture in `result`, which is retired here.
void CaptureLayers::drop_pending(const std::string& layer) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->layer != layer) {
            ++it;
            continue;
        }
        std::optional<std::expected<SlotCapture, std::string>> result;
        {
            std::lock_guard lock(it->job->mu);
            it->job->abandoned = true;
            // Flag and result are handled under one lock; otherwise the thread could store a
            // capture between the two steps and nobody would retire it.
            result = std::move(it->job->result);
        }
        if (result && *result) retire_capture(std::move(**result));
        it = pending_.erase(it);
    }
}

// Opens a capture on a detached thread and records it in pending_ for poll_starts(). The layer
// itself is added only once the opening succeeded, so a failing source never shows up as an empty
// layer. `generation` is the selection count at the time of the request.
void CaptureLayers::start(std::string layer, LayerKind kind, std::string added, std::string failed,
                          uint64_t generation,
                          std::function<std::expected<SlotCapture, std::string>()> open) {
    auto job = std::make_shared<StartJob>();
    auto body = [job, open = std::move(open)] {
        // Runs without the lock, since opening may take seconds and the tick locks the same mutex
        // in poll_starts().
        auto r = open();
        std::unique_lock lock(job->mu);
        if (job->abandoned) {
            lock.unlock();
            return;  // `r` stops here, on this thread
        }
        job->result = std::move(r);
        job->done = true;
    };
    auto t = base::spawn_thread("capture-start", body);
    if (!t) {
        // Nothing is recorded in pending_, so the layer does not count as busy and a later
        // reconcile() tries again.
        base::log::warn(kTarget, "{}", failure_line(failed, t.error()));
        return;
    }
    t->detach();
    pending_.push_back(
        {std::move(layer), kind, std::move(added), std::move(failed), generation, std::move(job)});
}

// Collects finished starts without blocking on those still opening. A success becomes a layer plus
// a slot; a failure is logged and forgotten, so that reconcile() starts the source again on a
// later pass while it is still chosen.
void CaptureLayers::poll_starts() {
    std::vector<std::string> added;
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::optional<std::expected<SlotCapture, std::string>> result;
        {
            std::lock_guard lock(it->job->mu);
            if (it->job->done) result = std::move(it->job->result);
        }
        if (!result) {
            ++it;
            continue;
        }
        // The entry leaves pending_ before its outcome is looked at, so each of the `continue`
        // paths below can skip it without leaving it behind.
        Pending p = std::move(*it);
        it = pending_.erase(it);
        // reconcile() raises the counter when the choice changes. A start made under generation 3
        // that ends when the counter reads 4 belongs to the earlier choice: its capture is retired
        // and its failure is not logged.
        const uint64_t now_gen = p.layer == kGame ? game_generation_ : selected_generation_;
        if (!*result) {
            if (p.generation == now_gen) base::log::warn(kTarget, "{}", failure_line(p.failed_text, result->error()));
            continue;
        }
        if (p.generation != now_gen) {
            retire_capture(std::move(**result));
            continue;
        }
        CaptureSlot slot{nullptr, std::move(**result)};
        const bool legacy = p.added_text.find("legacy fallback") != std::string::npos;
        if (auto* w = std::get_if<wgc::WgcCapture>(&slot.capture))
            wgc::set_cursor_capture(*w, !state_->capture.capture_cursor_hidden.load());
        {
            auto layers = state_->layers.lock();
            // A layer of this name already exists, so the one on screen wins and the new capture
            // is retired.
            if (has_layer(*layers, p.layer)) {
                retire_capture(std::move(slot.capture));
                continue;
            }
            bool restored = false;
            LayerState l;
            // The legacy fallback always begins with default settings; other starts take back the
            // layer parked under their name. The parked entry is moved out and erased, so it is
            // restored once only.
            if (!legacy) {
                auto parked = state_->capture.parked_layers.lock();
                if (auto f = parked->find(p.layer); f != parked->end()) {
                    l = std::move(f->second);
                    parked->erase(f);
                    restored = true;
                }
            }
            if (!restored) {
                l = default_layer(p.kind, p.layer, layers->size());
                // Only WGC pictures of the selected source get this corner mask; cameras and the
                // game screen keep the value from default_layer().
                if (p.layer == kSelected && std::holds_alternative<wgc::WgcCapture>(slot.capture))
                    l.corner_mask = 0.05f;
            }
            // A restored WGC layer counts as checked already, so update_frames() does not run the
            // title-bar detection on it again.
            slot.trim_checked = restored && std::holds_alternative<wgc::WgcCapture>(slot.capture);
            base::log::info(kTarget, "{}", p.added_text);
            // The game screen goes to the front of the layer list, while other layers are
            // appended.
            if (p.layer == kGame)
                layers->insert(layers->begin(), std::move(l));
            else
                layers->push_back(std::move(l));
        }
        // emplace() leaves an existing entry untouched, so an old slot of this name has to go
        // first or the new capture would be lost.
        if (auto old = slots_.find(p.layer); old != slots_.end()) remove_slot(p.layer);
        slots_.emplace(p.layer, std::move(slot));
        added.push_back(p.layer);
    }
    if (!added.empty()) {
        finish_layout(added);
        next_reconcile_ = Clock::now();  // the own-layer step follows the new layer at once
    }
}

// poll_starts() and reconcile() call this after releasing the layer list, so a hook that receives
// the whole state can lock the list itself.
void CaptureLayers::finish_layout(const std::vector<std::string>& added) {
    auto h = hooks();
    if (h.on_layer_added)
        for (const auto& n : added) h.on_layer_added(*state_, n);
}

// The name, title and background chosen on the entry screen go to the own layer; the name card
// stays on that one layer.
bool CaptureLayers::apply_entry_identity(std::vector<LayerState>& layers) {
    // Each value is copied out under its own lock, which ends with the statement. The caller holds
    // the layer list throughout.
    const std::optional<EntryIdentity> entry = *state_->capture.entry_identity.lock();
    if (!entry) return false;
    const std::optional<std::string> own = *state_->capture.own_layer_name.lock();
    // While sharing is on, the name card belongs to the game screen, otherwise to the own layer.
    const std::optional<std::string> local = state_->capture.share_on.load() ? std::optional<std::string>(kGame) : own;
    auto find = [&](const std::string& name) -> LayerState* {
        auto it = std::find_if(layers.begin(), layers.end(), [&](const LayerState& l) { return l.name == name; });
        return it == layers.end() ? nullptr : &*it;
    };
    if (LayerState* l = local ? find(*local) : nullptr) {
        // Fills only an empty name, so a name already set on the layer is not overwritten on later
        // passes.
        if (l->display_name.empty() && !entry->name.empty()) {
            l->display_name = entry->name;
            l->title = entry->title;
            base::log::info(kTarget, "entry identity applied to layer '{}'", l->name);
        }
        // When sharing starts, the game screen gets the card and the own layer loses it; when
        // sharing ends, the reverse happens. Nothing is cleared while the target layer has no
        // name, and layers other than these two are left alone.
        if (!l->display_name.empty())
            for (LayerState& other : layers)
                if (&other != l && (other.name == kGame || (own && other.name == *own))) {
                    other.display_name.clear();
                    other.title.clear();
                }
    }
    // layout_pending remembers the own layer already dealt with, so the background is applied once
    // per own layer and later edits to it survive the following passes.
    if (!own || *state_->capture.layout_pending.lock() == own) return false;
    LayerState* l = find(*own);
    if (!l) return false;
    bool applied = false;
    if (entry->bg && entry->bg->on) {
        const EntryBackground& bg = *entry->bg;
        // Without a gradient both colours are c1 and the direction is 0, so no old second colour
        // is left behind.
        const Rgb second = bg.grad ? bg.c2 : bg.c1;
        l->bg_rgba = {bg.c1.r, bg.c1.g, bg.c1.b, 255};
        l->bg_rgba2 = {second.r, second.g, second.b, 255};
        // Directions above 4 are clamped, so 7 becomes 4.
        l->grad_dir = bg.grad ? std::min<uint8_t>(bg.dir, 4) : 0;
        applied = true;
    }
    *state_->capture.layout_pending.lock() = own;
    base::log::info(kTarget, "entry bg applied to local layer '{}'", *own);
    // True only when a background was written; the caller uses it to decide on send_entry_bg, so
    // an applied name alone does not trigger it.
    return applied;
}

// Brings the layers in line with the current choices in a fixed order: Spout senders, selected
// source, game screen, entry identity, own layer. The later steps judge the list the earlier ones
// left, for example the legacy fallback looks for other layers after the senders were updated. The
// list stays locked throughout, and the hooks run after it is released.
void CaptureLayers::reconcile(const std::vector<std::string>& senders) {
    std::vector<std::string> added;
    std::optional<std::string> own_changed;
    bool entry_bg_sent = false;
    auto h = hooks();
    {
        auto layers = state_->layers.lock();
        const CaptureSource source = *state_->capture.capture_source.lock();
        // Removes the layer and its slot together, so that no capture goes on running without a
        // layer to show it.
        auto remove_layers = [&](std::string_view name) {
            std::erase_if(*layers, [&](const LayerState& l) { return l.name == name; });
            remove_slot(std::string(name));
        };

        // The selected source and the game screen open the same kinds, with their own texts.
        auto start_capture = [&](const std::string& layer, const auto& s, uint64_t generation) {
            using S = std::decay_t<decltype(s)>;
            // The layer name decides the texts, the layer kind and the camera's `selected` flag. A
            // source kind with no branch below starts nothing.
            const bool game = layer == kGame;
            const LayerKind kind = game ? LayerKind::game_screen : LayerKind::selected_source;
            if constexpr (std::is_same_v<S, SourceMonitor>) {
                start(layer, kind,
                      game ? fmt::format("layer added: game screen (monitor {})", s.index)
                           : fmt::format("layer added: selected monitor {}", s.index),
                      game ? "game monitor open failed" : "selected monitor open failed", generation,
                      monitor_opener(s.index));
            } else if constexpr (std::is_same_v<S, SourceWindow>) {
                start(layer, kind,
                      fmt::format("layer added: {} title={}",
                                  game ? "game screen (window)" : "selected window", s.title),
                      fmt::format("{} window open failed:\n title={}", game ? "game" : "selected", s.title),
                      generation, window_opener(s.title));
            } else if constexpr (std::is_same_v<S, SourceCamera>) {
                start(layer, kind,
                      game ? fmt::format("layer added: game screen (camera {})", s.index)
                           : fmt::format("layer added: selected camera {}", s.index),
                      game ? "game camera open failed" : "selected camera open failed", generation,
                      camera_opener(s.index, !game));
            }
        };

        // Spout senders: all of them while nothing is selected, only the chosen one for a Spout
        // selection, none otherwise.
        const auto* spout = std::get_if<SourceSpout>(&source);
        const bool any_sender = std::holds_alternative<SourceNone>(source);
        auto allowed = [&](const std::string& n) { return any_sender || (spout && spout->name == n); };
        // Names are gathered first, because remove_layers() erases from the list this loop walks.
        std::vector<std::string> gone;
        for (const auto& l : *layers) {
            if (l.kind != LayerKind::spout_sender) continue;
            const bool listed = std::find(senders.begin(), senders.end(), l.name) != senders.end();
            // A sender must be both published and permitted by the selection; the log's
            // suppressed=true marks one that is still published but no longer chosen.
            if (listed && allowed(l.name)) continue;
            base::log::info(kTarget,
                            "layer removed (spout sender lost / not the selected source): {} suppressed={}",
                            l.name, listed && !allowed(l.name));
            gone.push_back(l.name);
        }
        for (const auto& n : gone) remove_layers(n);
        for (const auto& sender : senders) {
            if (!allowed(sender) || has_layer(*layers, sender)) continue;
            base::log::info(kTarget, "layer added: Spout '{}'", sender);
            layers->push_back(default_layer(LayerKind::spout_sender, sender, layers->size()));
            added.push_back(sender);
            // Clears a slot left under this name, which would make the emplace() below do nothing.
            // A receiver needs no start thread: nothing is opened until update_frames() reads it.
            remove_slot(sender);
            slots_.emplace(sender, CaptureSlot{nullptr, SpoutReceiver{sender}});
        }

        const bool legacy = config::legacy_source_enabled();
        // Both flags are read and cleared into variables before they are combined; written as one
        // `||` expression, the second would stay set whenever the first was, and cause another
        // restart on the next tick.
        const bool source_changed = state_->capture.capture_source_changed.exchange(false);
        const bool monitor_changed = state_->capture.capture_monitor_changed.exchange(false);
        if (source_changed || monitor_changed) {
            // A new choice invalidates all that belongs to the old one: starts under way, the
            // parked settings and the layer with its capture.
            ++selected_generation_;
            drop_pending(kSelected);
            state_->capture.parked_layers.lock()->erase(kSelected);
            if (has_layer(*layers, kSelected)) {
                base::log::info(kTarget, "layer removed: selected capture (selection changed)");
                remove_layers(kSelected);
            }
            if (!std::holds_alternative<SourceImage>(source) && has_layer(*layers, kAvatarImage)) {
                base::log::info(kTarget, "layer removed: avatar image (switched to other source)");
                std::erase_if(*layers, [&](const LayerState& l) { return l.name == kAvatarImage; });
                // Nothing here opens a slot for the avatar image, so its picture is erased
                // directly and not through remove_slot().
                state_->compose.layer_frames.lock()->erase(kAvatarImage);
            }
        }
        const bool has_selected = has_layer(*layers, kSelected);
        // A start under way counts as busy too. Opening may outlast the two-second period, and
        // each pass would otherwise start one more capture of the same source.
        const bool busy = has_selected || pending_for(kSelected);
        const uint64_t gen = selected_generation_;
        std::visit(
            [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, SourceNone>) {
                    // In legacy mode a monitor stands in while the list is otherwise empty and
                    // goes away when another layer appears. With one Spout layer present, `others`
                    // is true and the fallback is removed; once that layer is gone, a later pass
                    // opens the monitor again.
                    if (legacy) {
                        const bool others =
                            std::any_of(layers->begin(), layers->end(),
                                        [](const LayerState& l) { return l.name != kSelected; });
                        if (others && has_selected) {
                            base::log::info(kTarget, "layer removed: WGC fallback (content appeared)");
                            remove_layers(kSelected);
                        } else if (!others && !busy) {
                            const uint32_t idx = state_->capture.capture_monitor.load();
                            start(kSelected, LayerKind::selected_source,
                                  fmt::format("layer added: WGC monitor {} (legacy fallback)", idx),
                                  "WGC legacy fallback failed", gen, monitor_opener(idx));
                        }
                    } else if (has_selected) {
                        base::log::info(kTarget, "layer removed: selected source (deselected)");
                        remove_layers(kSelected);
                    }
                } else if constexpr (std::is_same_v<S, SourceMonitor> || std::is_same_v<S, SourceWindow> ||
                                     std::is_same_v<S, SourceCamera>) {
                    // Runs on every pass, not just after a change, which is how a source that
                    // failed to open is tried again.
                    if (!busy) start_capture(kSelected, s, gen);
                } else if constexpr (std::is_same_v<S, SourceSpout>) {
                    if (has_selected) {
                        base::log::info(kTarget, "layer removed: selected source (switched to Spout)");
                        remove_layers(kSelected);
                    }
                } else if constexpr (std::is_same_v<S, SourceOff>) {
                    if (has_selected) {
                        base::log::info(kTarget, "layer removed: selected source (avatar off)");
                        remove_layers(kSelected);
                    }
                }
            },
            source);

        const GameSource game = *state_->capture.game_source.lock();
        // The same steps as for the selected source, with a counter of their own, so changing one
        // source does not disturb a start of the other.
        if (state_->capture.game_source_changed.exchange(false)) {
            ++game_generation_;
            drop_pending(kGame);
            state_->capture.parked_layers.lock()->erase(kGame);
            if (has_layer(*layers, kGame)) {
                base::log::info(kTarget, "layer removed: game screen (selection changed)");
                remove_layers(kGame);
            }
        }
        const bool has_game = has_layer(*layers, kGame);
        const bool game_busy = has_game || pending_for(kGame);
        const uint64_t ggen = game_generation_;
        std::visit(
            [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, SourceNone>) {
                    // Deselecting the game screen also forgets its parked settings, so a later
                    // choice begins from defaults.
                    state_->capture.parked_layers.lock()->erase(kGame);
                    if (has_game) {
                        base::log::info(kTarget, "layer removed: game screen (deselected)");
                        remove_layers(kGame);
                    }
                } else {
                    if (!game_busy) start_capture(kGame, s, ggen);
                }
            },
            game);

        entry_bg_sent = apply_entry_identity(*layers);

        // The send composite follows the own source layer.
        if ((config::composite_send_enabled() || state_->capture.share_on.load()) && h.find_local_source_layer) {
            auto found = h.find_local_source_layer(*layers);
            auto own = state_->capture.own_layer_name.lock();
            if (found != *own) {
                *own = found;
                base::log::info(kTarget, "配信合成: local_layer をソース選択に追従更新 ident={}",
                                found.value_or("None"));
                // If no own layer was found, `found` is empty and so is own_changed; the name is
                // cleared but no place is restored.
                own_changed = found;
            }
        }
    }
    // From here the layer list is unlocked. The additions are announced first, so a new layer has
    // been through on_layer_added before its saved place is restored.
    finish_layout(added);
    if (own_changed && h.restore_own_layer_place) h.restore_own_layer_place(*state_, *own_changed);
    if (entry_bg_sent && h.send_entry_bg) h.send_entry_bg(*state_);
}

// Applies a changed cursor setting to the running WGC captures. One that is still opening is not
// in slots_ yet and takes the setting in poll_starts().
void CaptureLayers::update_cursor() {
    if (!state_->capture.capture_cursor_changed.exchange(false)) return;
    const bool show = !state_->capture.capture_cursor_hidden.load();
    for (auto& [name, slot] : slots_)
        if (auto* w = std::get_if<wgc::WgcCapture>(&slot.capture)) {
            bool ok = wgc::set_cursor_capture(*w, show);
            base::log::info(kTarget, "キャプチャのカーソル表示を更新 show={} ok={}", show, ok);
        }
}

// Works in three steps: read each slot, run key detection on what changed, then publish. Copying
// and cut-out happen in the first step without holding the picture lock for the whole pass, and
// the last step only swaps buffers under it. A slot without a new picture is skipped and its layer
// keeps the last one.
void CaptureLayers::update_frames(bool gpu_present, bool key_tick) {
    const bool selected_window = std::holds_alternative<SourceWindow>(*state_->capture.capture_source.lock());
    const bool game_window = std::holds_alternative<SourceWindow>(*state_->capture.game_source.lock());
    const bool cutout_on = state_->capture.camera_cutout.load();
    // A picture read in this pass and not yet published, with what the key detection has to know
    // about it.
    struct Fresh {
        std::string name;
        base::VideoFrame frame;
        bool spout = false;
        bool cutout_active = false;
    };
    std::vector<Fresh> fresh;
    std::vector<std::string> refreshed;  // brought up to date where they lie
    std::vector<std::string> key_reset;
    for (auto& [name, slot] : slots_) {
        std::optional<base::VideoFrame> f;
        if (auto* w = std::get_if<wgc::WgcCapture>(&slot.capture)) {
            if (!slot.path_logged) {
                // No shared surface exists on this desktop: every picture comes through memory.
                if (!gpu_present)
                    base::log::info(kTarget, "[{}] path=cpu reason=no_gpu",
                                    name == kGame ? "gamezc" : "wgczc");
                slot.path_logged = true;
            }
            // A failed grab and a grab with nothing new both leave `f` empty, and the slot is
            // simply skipped in this pass.
            if (auto g = wgc::grab_wgc_frame(*w); g && *g) f = std::move(**g);
        } else if (auto* cam = std::get_if<std::unique_ptr<CameraCapture>>(&slot.capture)) {
            if (!slot.path_logged && name == kSelected) {
                base::log::info(kTarget, "[wgczc] path=cpu reason=camera");
                slot.path_logged = true;
            }
            if (*cam) f = (*cam)->take_frame();
            if (f) opaque(*f);  // a camera's fourth byte is undefined until the cut-out fills it
        } else if (auto* sp = std::get_if<SpoutReceiver>(&slot.capture)) {
            if (auto info = mirun::capture::read_sender_info(sp->sender)) {
                // The picture read last and unchanged since is the layer's already, reduced.
                if (sp->reader.unchanged(*info) && state_->compose.layer_frames.lock()->contains(name)) continue;
                const CanvasSize canvas = canvas_size();
                // The cheaper way is tried first, updating the published picture where it lies; a
                // full read follows only if that is not possible.
                if (refresh_in_place(name, *sp, *info, {canvas.width, canvas.height})) {
                    refreshed.push_back(name);
                    continue;
                }
                if (auto g = sp->reader.grab(*info, std::exchange(spare_pixels_[name], {}),
                                             mirun::capture::kLayerPictureBound, {canvas.width, canvas.height}))
                    f = std::move(*g);
            }
        }
        if (!f || f->empty()) continue;
        const bool is_spout = std::holds_alternative<SpoutReceiver>(slot.capture);
        // Spout pictures are left out because count_spout_frames() already counts them from the
        // sender's own counter.
        if (!is_spout)
            diag_record_layer_sample(name, sample_label(name, slot.capture), 1,
                                     std::pair{f->width, f->height});
        const bool is_wgc = std::holds_alternative<wgc::WgcCapture>(slot.capture);
        const bool window = (name == kSelected && selected_window) || (name == kGame && game_window);
        // The check runs once per slot and waits for content: a picture with a non-black share of
        // 0.005 is passed over, and the first one with 0.01 or more decides. Setting the flag
        // before the detection means a failure asks for a manual trim once and is not repeated for
        // each picture.
        if (is_wgc && window && !slot.trim_checked && non_black_share(*f) >= 0.01f) {
            slot.trim_checked = true;
            const bool game = name == kGame;
            if (auto px = detect_title_bar_trim(*f)) {
                base::log::info(
                    kTarget, "{} px={}",
                    game ? "auto title-bar trim detected (game screen)" : "auto title-bar trim detected",
                    *px);
                apply_title_bar_trim(*state_, name, *px, f->height);
            } else {
                base::log::info(kTarget, "{}",
                                game ? "auto title-bar trim failed (game screen); requesting manual"
                                     : "auto title-bar trim failed; requesting manual");
                (game ? state_->capture.game_trim_manual_request : state_->capture.trim_manual_request).store(true);
            }
        }
        const bool camera = std::holds_alternative<std::unique_ptr<CameraCapture>>(slot.capture);
        if (camera && name == kSelected && cutout_on) {
            // The worker starts with the first camera picture after the cut-out is switched on. If
            // it cannot start, the picture is withheld rather than shown with its background, and
            // the next picture tries again.
            if (!slot.cutout) {
                if (auto w = spawn_camcut_worker())
                    slot.cutout = std::move(*w);
                else
                    state_->capture.camera_cutout_failed.store(true);
            }
            if (!slot.cutout) continue;
            // The worker runs beside this thread, so the result may belong to an earlier picture.
            // With no result ready, the layer keeps what it shows.
            auto r = slot.cutout->exchange(std::move(*f));
            if (slot.cutout->error()) state_->capture.camera_cutout_failed.store(true);
            if (!r) continue;
            f = std::move(r->frame);
            // Gaining or losing the alpha channel changes what the key detection should conclude,
            // so the layer's earlier check is made void below.
            if (r->alpha_applied != slot.cutout_active) {
                slot.cutout_active = r->alpha_applied;
                key_reset.push_back(name);
            }
        } else {
            // A pass that began before the cut-out was switched off can note its failure after
            // the switch cleared it; with the cut-out off there is no failure to tell.
            if (camera && name == kSelected) state_->capture.camera_cutout_failed.store(false);
            // The cut-out is off or does not apply here, so a worker left from before is ended on
            // a thread of its own.
            if (slot.cutout) {
                auto worker = std::make_shared<std::unique_ptr<CutoutWorker>>(std::move(slot.cutout));
                if (auto t = base::spawn_thread("capture-stop", [worker] { worker->reset(); })) t->detach();
            }
            if (slot.cutout_active) {
                slot.cutout_active = false;
                key_reset.push_back(name);
            }
        }
        slot.has_frame = true;
        fresh.push_back({name, std::move(*f), is_spout, slot.cutout_active});
    }
    // Done after the loop, so the layer list is locked once and not while captures are being read.
    if (!key_reset.empty()) {
        auto layers = state_->layers.lock();
        for (auto& l : *layers)
            if (std::find(key_reset.begin(), key_reset.end(), l.name) != key_reset.end())
                l.key_checked = false;
    }
    if (detect_keys_ && (!fresh.empty() || !refreshed.empty())) {
        // The entries point into `fresh` and into the shared pictures, so the detection has to run
        // before the swap below exchanges those buffers.
        std::vector<FreshFrame> keys;
        for (const auto& fr : fresh) keys.push_back({fr.name, &fr.frame, fr.spout, fr.cutout_active});
        {
            // Only this thread replaces these layers' pictures, so they stay where they are.
            auto frames = state_->compose.layer_frames.lock();
            for (const auto& name : refreshed)
                if (auto it = frames->find(name); it != frames->end())
                    keys.push_back({name, &it->second, true, false});
        }
        detect_keys_(*state_, keys, key_tick);
    }
    // Pictures refreshed in place are already published, so with no fresh ones there is nothing
    // left to do.
    if (fresh.empty()) return;
    auto frames = state_->compose.layer_frames.lock();
    for (auto& fr : fresh) {
        // try_emplace() tells whether the layer had a picture before; only then does the swap hand
        // back an old buffer worth keeping.
        auto [it, added] = frames->try_emplace(fr.name);
        std::swap(it->second, fr.frame);
        // The picture it replaces lends its storage to the next read of a shared-memory sender,
        // unless that read has a larger one already.
        if (!added && fr.spout)
            if (auto& spare = spare_pixels_[fr.name]; fr.frame.data.capacity() >= spare.capacity())
                spare = std::move(fr.frame.data);
    }
}

bool CaptureLayers::refresh_in_place(const std::string& name, SpoutReceiver& receiver,
                                     const mirun::capture::SpoutSenderInfo& info,
                                     mirun::capture::PictureBound fit) {
    // Held while the rows are compared and copied: other threads copy these pictures under it.
    auto frames = state_->compose.layer_frames.lock();
    auto it = frames->find(name);
    // The first picture of a sender has nothing to refresh, so the caller makes a full read.
    if (it == frames->end()) return false;
    const auto done = receiver.reader.refresh(info, it->second, mirun::capture::kLayerPictureBound, fit);
    // A failed refresh and one that could not be done in place both come back as false, and both
    // lead the caller to the full read.
    return done && *done;
}

// Judges about once a second, while sharing is on, whether the game screen is covered by a
// fullscreen window. Between checks the last answer stands; with sharing off it is cleared at
// once.
void CaptureLayers::update_fullscreen() {
    if (!state_->capture.share_on.load()) {
        state_->capture.game_fullscreen.store(false);
        return;
    }
    auto now = Clock::now();
    if (now < fullscreen_due_) return;
    fullscreen_due_ = now + kFullscreenPeriod;
    bool full = false;
    if (auto it = slots_.find(kGame); it != slots_.end())
        if (auto* w = std::get_if<wgc::WgcCapture>(&it->second.capture)) {
            // A capture that never delivered is measured from its start: started at second 10 with
            // no picture, it is first judged at second 15. While pictures arrive, the answer stays
            // false.
            auto since = w->last_frame.value_or(w->started);
            if (now - since >= std::chrono::seconds(5)) {
                // A window capture tests the captured window itself. A monitor capture has no such
                // window, so it tests the foreground window against the rectangle of the captured
                // monitor, and answers false if that rectangle is unknown.
                if (w->kind == wgc::WgcCapture::Kind::window) {
                    full = wgc::is_fullscreen_window(w->handle, false, nullptr);
                } else if (auto fg = platform::window_capture::foreground_window()) {
                    auto r = w->source ? w->source->rect() : std::nullopt;
                    full = r && wgc::is_fullscreen_window(*fg, true, &*r);
                }
            }
        }
    state_->capture.game_fullscreen.store(full);
}

// Spout pictures are not counted as they are copied (that happens only when something needs
// them): the sender's own frame counter says how many it published.
void CaptureLayers::count_spout_frames(bool key_tick) {
    // Drops the counters of removed slots, so a sender that returns under the same name opens its
    // semaphore anew and starts from a new baseline.
    std::erase_if(spout_counters_, [&](const auto& c) {
        auto slot = slots_.find(c.first);
        return slot == slots_.end() || !std::holds_alternative<SpoutReceiver>(slot->second.capture);
    });
    for (auto& [name, slot] : slots_) {
        auto* sp = std::get_if<SpoutReceiver>(&slot.capture);
        if (!sp) continue;
        const std::string label = fmt::format("Spout「{}」", sp->sender);
        auto it = spout_counters_.find(name);
        if (it == spout_counters_.end()) {
            // Opening is tried on key ticks only, so a sender without a frame counter does not
            // cost an attempt on every tick.
            if (!key_tick) continue;
            auto [opened, sem] = mirun::capture::open_spout_frame_semaphore(sp->sender);
            if (!opened || !sem) {
                diag_note_layer(name, label, "送信側がフレーム番号を出していない");
                continue;
            }
            it = spout_counters_.emplace(name, SpoutCounter{std::move(*sem)}).first;
        }
        SpoutCounter& c = it->second;
        // Releasing one reports the count; the unit is taken straight back.
        const uint32_t current = c.semaphore.release(1);
        c.semaphore.try_wait();
        // Unsigned subtraction carries over a wrap: from 4294967290 to 4 gives 10.
        uint32_t delta = current - c.last_count;
        // The first reading only sets the baseline. A counter that went back, say from 500 to 20,
        // gives 4294966816 and is dropped by the same limit that discards jumps of 1001 or more.
        if (delta >= 1001 || !c.has_previous) delta = 0;
        c.has_previous = true;
        c.last_count = current;
        // On a key tick the sample is recorded even with a delta of 0, which keeps the size up to
        // date. If the sender's info cannot be read, control falls through and only a nonzero
        // delta is recorded.
        if (key_tick) {
            if (auto info = mirun::capture::read_sender_info(sp->sender)) {
                diag_record_layer_sample(name, label, delta, std::pair{info->width, info->height});
                continue;
            }
        }
        if (delta != 0) diag_record_layer_sample(name, label, delta, std::nullopt);
    }
}

// One pass on the compositor thread. Reconciling comes before poll_starts(), so finished starts
// are compared with the current generation, and poll_starts() can bring next_reconcile_ forward
// without the assignment above it undoing that. Frames come after both, so a capture added in this
// pass can deliver at once.
void CaptureLayers::tick(bool gpu_present, bool key_tick) {
    auto now = Clock::now();
    // The flags are only looked at here; reconcile() clears them when it acts on them.
    const bool changed = state_->capture.capture_source_changed.load() || state_->capture.capture_monitor_changed.load() ||
                         state_->capture.game_source_changed.load();
    if (!next_reconcile_ || changed || now >= *next_reconcile_) {
        std::vector<std::string> senders;
        for (auto& n : mirun::capture::list_spout_senders()) {
            // The program's own senders are left out, or it would take its own output in as a
            // layer.
            if (is_own_spout_sender(n)) continue;
            auto info = mirun::capture::read_sender_info(n);
            // A sender whose info cannot be read is not listed, so reconcile() treats it as lost
            // and removes its layer.
            if (!info) continue;
            if (!mirun::capture::sender_fits_a_layer(*info)) {
                // insert() reports true only for a new name, so the warning appears once per
                // sender and not every two seconds. The name is forgotten below when the sender
                // fits again, so growing too large later warns anew.
                if (oversized_senders_.insert(n).second)
                    base::log::warn(kTarget, "Spout '{}' {}x{} は大きすぎるため取り込まない（上限 {}）", n, info->width,
                                    info->height, mirun::capture::kMaxReceivedSenderSide);
                continue;
            }
            oversized_senders_.erase(n);
            senders.push_back(std::move(n));
        }
        reconcile(senders);
        next_reconcile_ = Clock::now() + kReconcilePeriod;
    }
    poll_starts();
    update_cursor();
    update_frames(gpu_present, key_tick);
    count_spout_frames(key_tick);
    update_fullscreen();
}

}  // namespace mirun::app::sources
