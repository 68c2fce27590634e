#pragma once
// The one shared application state: records of independently guarded cells, one per subsystem
// that writes them, declared in that subsystem's folder, created once at start-up (after the
// canvas size is fixed) and shared by reference count. There is no lock over the whole state;
// code takes one cell at a time except in the few fixed orders:
//   state query: layers -> layout.namecard -> layout.app_b
//   anomaly log: diag.session_log -> environment lines
//   compositor: compose.layer_frames -> compose.decoded_textures, and
//               layers -> session.peers -> capture.own_layer_name inside it
//   reconcile / key colours: layers -> one of compose.layer_frames, compose.decoded_textures,
//                            capture.own_layer_name, capture.entry_identity, capture.layout_pending
//   shared name-card style received: layout.a_namecard -> layout.namecard
//   personal arrangement: layers -> layout.a_visuals, layout.a_order or layout.b_visuals;
//                         layout.b_visuals -> layout.b_order
//   appearance save: layout.app_a, layout.app_b, compose.canvas_selected, session.publish_fps,
//                    session.publish_bitrate_kbps, session.vad_threshold, compose.canvas_bg,
//                    compose.output_fps, layout.arrange_mode_pref
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/compose/cells/compose_cells.hpp"
#include "app/diag/diag_cells.hpp"
#include "app/layers/layer.hpp"
#include "app/layout/cells/layout_cells.hpp"
#include "app/net/cells/session_cells.hpp"
#include "app/room_bg/cells/room_bg_cells.hpp"
#include "app/room_items/cells/room_item_cells.hpp"
#include "app/sources/cells/capture_cells.hpp"
#include "base/locked.hpp"

namespace mirun::app {

template <class T>
using Locked = base::Locked<T>;
template <class K, class V>
using Map = std::unordered_map<K, V>;

struct SharedState {
    // Sizes compose.hit_mask from canvas_size(), so it must come after the canvas size is fixed.
    static std::shared_ptr<SharedState> create();
    SharedState();
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // The stage every subsystem puts its own layers on (the compositor, capture, peers' layers,
    // room items, the layout and the arrangements), bottom layer first.
    Locked<std::vector<LayerState>> layers;
    // The page's toast slot, for a text from any subsystem; taken by the page's poll.
    Locked<std::optional<std::string>> toast;

    ComposeCells compose;
    CaptureCells capture;
    LayoutCells layout;
    SessionCells session;
    RoomBgCells room_bg;
    RoomItemCells room_items;
    DiagCells diag;
};

// Decrements session.peer_count without going below zero.
void decrement_peer_count(SharedState& state);

}  // namespace mirun::app
