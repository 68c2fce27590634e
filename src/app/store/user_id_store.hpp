#pragma once
// The user id (8 hex digits) kept in the data folder's "user_id" unless persistence is off.
#include <optional>
#include <string>

namespace mirun::app {

// Nothing without a data folder or when a new id cannot be saved.
std::optional<std::string> load_or_create_user_id();
// Always an identifier: the saved one, else a throw-away one (MIRUN_PERSIST_USER_ID="0",
// no data folder, or a failed save).
std::string get_user_id();

}  // namespace mirun::app
