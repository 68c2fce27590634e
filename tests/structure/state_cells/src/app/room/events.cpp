// Fixture: the owner writes and reads its record's cells.
#include "app/state/state.hpp"

namespace fixture {

void on_event(SharedState& st) {
    st.room.joined.store(true);
    st.room.taken.store(true);
    st.room.locked.store(st.room.joined.load() && !st.room.taken.load());
}

}  // namespace fixture
