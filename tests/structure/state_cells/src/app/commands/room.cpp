// Fixture: the page's commands write for any record.
#include "app/state/state.hpp"

namespace fixture {

void leave(SharedState& st) { st.room.joined.store(false); }

}  // namespace fixture
