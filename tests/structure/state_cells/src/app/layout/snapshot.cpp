// Fixture: another subsystem writes one cell its comment names and one it does not.
#include "app/state/state.hpp"

namespace fixture {

void on_snapshot(SharedState* st) {
    st->room.taken.store(false);
    if (st->room.locked.load()) return;
    st->room.locked.store(true);
}

}  // namespace fixture
