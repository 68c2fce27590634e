// Fixture: accesses of every form; comments and texts never count.
#include "app/state/state.hpp"

namespace fixture {

void run(SharedState& st, SharedState* p) {
    auto layers = st.layers.lock();  // a guard: read and write
    st.only_stored.store(true);
    if (p->only_loaded.load()) log("st.only_loaded.store(true)");
    // st.only_stored.load();
    /* p->only_loaded = true; */
    st.set_and_copied_out.set("x");
    const auto copy = *st.set_and_copied_out.lock();
    const uint64_t n = st.counter.fetch_add(1);
    st.allowed_unread.store(true);
}

}  // namespace fixture
