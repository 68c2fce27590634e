/*
 * Carries out the host's room-wide controls: each function returns early for anyone but the host,
 * changes local state where it has some, and then sends one JSON message to the room. Only
 * transfer_host can report a refusal to its caller.
 */
#include "app/layout/host_controls.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/layout/authority.hpp"
#include "app/layout/room_out.hpp"
#include "app/state/state.hpp"

namespace mirun::app::layout {

void set_host_fps_cap(SharedState& st, uint32_t cap) {
    if (!is_host(st)) return;
    st.layout.host_fps_cap.store(std::max<uint32_t>(cap, 1));
    send_room_json(st, {{"type", "host-fps"}, {"cap", cap}});
}

std::expected<void, std::string> transfer_host(SharedState& st, std::string_view target) {
    // A caller who is not the host gets success, not an error, although nothing happened.
    if (!is_host(st) || target.empty()) return {};
    if (!st.session.ws_connected.load() || !has_room_client(st))
        return std::unexpected(std::string("シグナリング未接続のためホストを移譲できません"));
    {
        // Someone the service no longer lists (gone, or held only by the transport for a while)
        // would be refused the role by the service, and the room would have no host.
        auto lh = st.layout.layout_host.lock();
        // The membership check and the handover share one lock, so the target cannot drop out of
        // the list between them; the lock is released before the claim is sent.
        if (!lh->in_room.contains(std::string(target))) return std::unexpected(std::string(kHostGoneNotice));
        lh->host_id = std::string(target);
        lh->handed_to = std::string(target);
    }
    send_room_json(st, {{"type", "host-claim"}, {"hostId", target}});
    return {};
}

void toggle_room_lock(SharedState& st, bool locked) {
    if (!is_host(st)) return;
    send_room_json(st, {{"type", locked ? "room-lock" : "room-unlock"}});
}

void send_arrange_mode(SharedState& st, std::string_view mode) {
    if (!is_host(st)) return;
    st.layout.layout_host.lock()->mode = std::string(mode);
    send_room_json(st, {{"type", "layout"}, {"mode", mode}});
}

void send_room_kick(SharedState& st, std::string_view target, int64_t duration) {
    if (!is_host(st)) return;
    if (duration != 300 && duration != -1) return;
    send_room_json(st, {{"type", "room-kick"}, {"target", target}, {"duration", duration}});
}

}  // namespace mirun::app::layout
