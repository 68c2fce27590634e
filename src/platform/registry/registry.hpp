#pragma once
// A per-user key-value store standing in for the Windows registry: values (name -> text) under
// key paths such as "Software\Microsoft\DirectX\UserGpuPreferences". One tab-separated file holds
// every value: $XDG_CONFIG_HOME/mirun/registry.tsv (default ~/.config).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirun::platform::registry {

enum class Root { current_user, local_machine };

std::filesystem::path registry_file();
// Every value of the key, in the order stored; empty when the key or the file is missing.
std::vector<std::pair<std::string, std::string>> read_registry_values(Root root, std::string_view key);
// One value (the default value when name is nothing); nothing when missing.
std::optional<std::string> reg_read_string(Root root, std::string_view key, std::optional<std::string_view> name);
// Sets or replaces a value; tabs and line breaks cannot be stored.
std::expected<void, std::string> write_registry_value(Root root, std::string_view key, std::string_view name,
                                                      std::string_view data);

// Removes the key with its values and every key below it; a missing key is no error.
std::expected<void, std::string> reg_delete_tree(Root root, std::string_view key);

}  // namespace mirun::platform::registry
