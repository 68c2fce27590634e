/*
 * Builds the shared state with its hit mask and selected canvas taken from one reading of the
 * canvas size, and lowers the peer count.
 */
#include "app/state/state.hpp"

namespace mirun::app {

SharedState::SharedState() {
    CanvasSize c = canvas_size();
    *compose.hit_mask.lock() = std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height, kHitNone);
    *compose.canvas_selected.lock() = c;
}

std::shared_ptr<SharedState> SharedState::create() { return std::make_shared<SharedState>(); }

void decrement_peer_count(SharedState& state) {
    uint64_t cur = state.session.peer_count.load();
    // A failed exchange reloads cur, so the zero test is repeated on the current count before each
    // attempt.
    while (cur > 0 && !state.session.peer_count.compare_exchange_weak(cur, cur - 1)) {
    }
}

}  // namespace mirun::app
