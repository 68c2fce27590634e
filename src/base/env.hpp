#pragma once
// Environment switches. The reading rules: a flag is on unless its value is exactly "0";
// an "exactly 1" switch is on only for the one character "1"; a "set" switch is on whenever the
// variable exists. Values that are not valid UTF-8 count as unset. Exact means a byte compare.
#include <optional>
#include <string>
#include <string_view>

namespace mirun::base::env {

std::optional<std::string> value(const char* name);  // unset or not UTF-8 -> nothing
bool flag(const char* name);                          // on unless exactly "0"
bool exactly_one(const char* name);                   // on only for exactly "1"
bool is_set(const char* name);                        // on when set to anything, "" included
bool set_value(const char* name, const std::string& value);
void unset_value(const char* name);

bool gameshare_enabled();          // MIRUN_GAMESHARE
bool alpha_pack_enabled();         // MIRUN_ALPHA_PACK
bool lobby_idle_enabled();         // MIRUN_LOBBY_IDLE
bool gameshare_ab_enabled();       // MIRUN_GAMESHARE_AB
bool gpu_enabled();                // MIRUN_GPU
bool composite_send_enabled();     // MIRUN_COMPOSITE_SEND
bool persist_user_id_enabled();    // MIRUN_PERSIST_USER_ID
bool layout_guide_enabled();       // MIRUN_LAYOUT_GUIDE

// MIRUN_INSTANCE unchanged, when set and not blank after trimming Unicode white space.
std::optional<std::string> instance_name();
// Trims leading and trailing Unicode white space (U+3000 included) from UTF-8 text.
std::string trim_unicode_space(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace mirun::base::env
