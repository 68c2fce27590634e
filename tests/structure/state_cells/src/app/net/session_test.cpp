// Fixture: tests write and read freely; none of it counts.
#include "app/state/state.hpp"

TEST(Session, Cells) {
    st.only_in_tests.set({1});
    EXPECT_TRUE(st.only_in_tests.snapshot().empty());
    st.only_stored.load();
    st.only_loaded.store(true);
}
