/*
 * Sending works on a copied client pointer, so its cell is unlocked before send_json runs;
 * has_room_client only tests for null.
 */
#include "app/layout/room_out.hpp"

#include "app/state/state.hpp"
#include "signal/client.hpp"

namespace mirun::app::layout {

bool has_room_client(SharedState& st) { return *st.session.signal.lock() != nullptr; }

bool send_room_json(SharedState& st, const nlohmann::json& message) {
    std::shared_ptr<signal::SignalClient> client = *st.session.signal.lock();
    return client && client->send_json(message).has_value();
}

}  // namespace mirun::app::layout
