#pragma once
// The names of the program's own Spout senders and of the stream overlay window, suffixed with the
// trimmed MIRUN_INSTANCE so that two copies on one machine stay apart. Each is computed once.
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app {

inline constexpr std::string_view kSpoutOutBase = "Mirun Out";
inline constexpr std::string_view kSpoutLocalBase = "Mirun Local";
inline constexpr std::string_view kStreamModeBase = "Mirun Stream Mode";

// base, or "base instance" with the instance value trimmed.
std::string spout_name_with_instance(std::string_view base, const std::optional<std::string>& instance);

const std::string& spout_out_name();
const std::string& spout_local_name();
const std::string& stream_mode_window_name();

// True for "Mirun Out" / "Mirun Local", alone or followed by a blank and any suffix.
bool is_own_spout_sender(std::string_view name);

}  // namespace mirun::app
