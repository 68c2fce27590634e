/*
 * Checks how the instance suffix is trimmed and frozen, and which sender names count as own. The
 * getters keep their first value for the whole process, so the first test holds only if nothing
 * asked for these names earlier.
 */
#include "app/output/spout_names.hpp"

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app {
namespace {

TEST(SpoutNames, InstanceSuffixTrimmedAndFixedAtFirstUse) {
    // U+3000 is the ideographic space, so trimming must reach beyond ASCII blanks.
    base::env::set_value("MIRUN_INSTANCE", " \u3000studio ");
    auto instance = config::instance_name();
    EXPECT_EQ(spout_name_with_instance(kSpoutOutBase, instance), "Mirun Out studio");
    EXPECT_EQ(spout_out_name(), "Mirun Out studio");
    EXPECT_EQ(stream_mode_window_name(), "Mirun Stream Mode studio");
    base::env::set_value("MIRUN_INSTANCE", "other");
    EXPECT_EQ(spout_out_name(), "Mirun Out studio");
    // This name is first asked for here, after the change, so it takes the new instance.
    EXPECT_EQ(spout_local_name(), "Mirun Local other");
    base::env::set_value("MIRUN_INSTANCE", "   ");
    // An instance of blanks alone leaves no trailing blank.
    EXPECT_EQ(spout_name_with_instance(kSpoutLocalBase, config::instance_name()), "Mirun Local");
    base::env::unset_value("MIRUN_INSTANCE");
}

TEST(SpoutNames, OwnSenders) {
    struct Case {
        const char* name;
        bool own;
    } cases[] = {{"Mirun Out", true},         {"Mirun Out 2", true},       {"Mirun Outline", false},
                 {"Mirun Local", true},       {"Mirun Local studio", true}, {"Mirun Locals", false},
                 {"Mirun Stream Mode", false}, {"mirun out", false},        {"VSeeFace", false}};
    for (const auto& k : cases) EXPECT_EQ(is_own_spout_sender(k.name), k.own) << k.name;
}

}  // namespace
}  // namespace mirun::app
