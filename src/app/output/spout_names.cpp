/*
 * Builds the window and sender names from a fixed base and the configured instance, and tells the
 * program's own senders from others. The getters keep their first result in a static, so a later
 * change of the instance renames nothing.
 */
#include "app/output/spout_names.hpp"

#include "app/config/config.hpp"
#include "base/env.hpp"

namespace mirun::app {

std::string spout_name_with_instance(std::string_view base, const std::optional<std::string>& instance) {
    std::string name(base);
    if (instance) name += " " + base::env::trim_unicode_space(*instance);
    return name;
}

const std::string& spout_out_name() {
    static const std::string n = spout_name_with_instance(kSpoutOutBase, config::instance_name());
    return n;
}
const std::string& spout_local_name() {
    static const std::string n = spout_name_with_instance(kSpoutLocalBase, config::instance_name());
    return n;
}
const std::string& stream_mode_window_name() {
    static const std::string n = spout_name_with_instance(kStreamModeBase, config::instance_name());
    return n;
}

bool is_own_spout_sender(std::string_view name) {
    // The blank after the base is what separates "Mirun Out 2" from "Mirun Outline".
    for (std::string_view base : {kSpoutOutBase, kSpoutLocalBase})
        if (name == base || (name.starts_with(base) && name.size() > base.size() && name[base.size()] == ' ')) return true;
    return false;
}

}  // namespace mirun::app
