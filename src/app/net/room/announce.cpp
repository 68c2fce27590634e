/*
 * Turns what a peer announces about itself into shared state: its card, its speaking flag and,
 * from the recorded host, a frame-rate cap. A card's texts are cut first, and the cut copies are
 * what gets logged and stored. The card then updates the packing state, and one without video also
 * goes to the ports that save the layout and queue the removal. The card and speaking handlers
 * both create a missing peer record, so either may arrive first.
 */
#include "app/net/room/announce.hpp"

#include <algorithm>

#include "app/compose/alpha_pack.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace mirun::app::net {

namespace {
constexpr const char* kTarget = "mirun_app::net::events";

std::string opt_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("None"); }
}  // namespace

bool namecard_declares_video(const Namecard& c) {
    // An empty source type does not rule video out, it only leaves the answer to the size: "" with
    // 1280x720 still counts.
    if (c.source_type && !c.source_type->empty()) return true;
    // NaN fails both comparisons.
    return c.nw && c.nh && *c.nw > 0 && *c.nh > 0;
}

void on_namecard(SharedState& st, const RoomEventPorts& ports, const Namecard& c) {
    // A card is laid out again whenever it does not fit, and megabytes of name freeze the picture.
    // The source type is a word ("camera", "share"): held to a name's length, as it is logged and kept.
    const std::string_view name = base::prefix_code_points(c.name, kMaxNameCodePoints);
    const std::string_view title = base::prefix_code_points(c.title, kMaxTitleCodePoints);
    std::optional<std::string> source_type;
    if (c.source_type) source_type = base::prefix_code_points(*c.source_type, kMaxNameCodePoints);
    base::log::info(kTarget, "namecard from={} name={} source_type={} nw={} nh={} alpha_pack={}", c.from, name,
                    source_type.value_or("None"), opt_text(c.nw), opt_text(c.nh), c.alpha_pack);
    set_alpha_pack_capability(st, c.from, c.alpha_pack);
    decide_alpha_pack(st);
    if (!namecard_declares_video(c)) {
        base::log::info(kTarget, "namecard: 映像なしの申告 → 受信レイヤーを片付ける from={}", c.from);
        if (ports.remember_room_layout) ports.remember_room_layout();
        if (ports.queue_peer_removal) ports.queue_peer_removal(c.from);
    }
    auto peers = st.session.peers.lock();
    // Three fields are assigned instead of replacing the record, so a speaking flag set earlier
    // outlives a new card.
    PeerInfo& info = (*peers)[c.from];
    info.name = name;
    info.title = title;
    info.source_type = std::move(source_type);
}

void on_speaking(SharedState& st, const std::string& from, bool active) { (*st.session.peers.lock())[from].speaking = active; }

void on_host_fps(SharedState& st, const std::string& from, uint32_t cap) {
    {
        auto lh = st.layout.layout_host.lock();
        if (!lh->host_id || *lh->host_id != from) return;
    }
    // With cap 0 and a local rate of 24, 1 is stored and min(1, 24) = 1 is logged as effective.
    const uint32_t stored = std::max(cap, 1u);
    st.layout.host_fps_cap.store(stored, std::memory_order_relaxed);
    const uint32_t fps = *st.session.publish_fps.lock();
    base::log::info(kTarget, "host-fps 受信（実効送信fps = min(ローカル選択, cap)） cap={} effective_fps={}", cap,
                    std::min(stored, fps));
}

}  // namespace mirun::app::net
