#pragma once
// JSON forms of the arrangement and name-card records, for files and documents that embed them.
#include "app/store/json_util.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {

Json to_json(const ModeBSettings& s);
Json to_json(const NamecardSettings& s);
// Every key optional; null in place of the record is an error.
std::optional<JsonError> read_json_value(const Json& j, ModeBSettings& out);
// All keys but name_bg_pill and name_bg_width_pct required.
std::optional<JsonError> read_json_value(const Json& j, NamecardSettings& out);

}  // namespace mirun::app
