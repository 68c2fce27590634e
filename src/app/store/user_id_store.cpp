/*
 * Chooses the user id for a run: the saved one when persistence is on and the store yields one,
 * otherwise a fresh id that is not written anywhere.
 */
#include "app/store/user_id_store.hpp"

#include "app/config/config.hpp"
#include "app/store/install_id.hpp"
#include "base/log.hpp"

namespace mirun::app {

std::optional<std::string> load_or_create_user_id() {
    return load_or_create_id_file("user_id", 8, new_short_id, "user_id を保存できず（この起動だけの使い捨て ID で入室する）");
}

std::string get_user_id() {
    std::optional<std::string> saved;
    // With persistence off, the id file is neither read nor created.
    if (config::persist_user_id_enabled()) saved = load_or_create_user_id();
    bool persisted = saved.has_value();
    std::string id = persisted ? *saved : new_short_id();
    base::log::info("mirun_app::user_id_store", "user id user_id={} persisted={}", id, persisted);
    return id;
}

}  // namespace mirun::app
