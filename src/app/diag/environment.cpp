/*
 * Keeps one process-wide list of key and value pairs behind a mutex, so any thread may set or read
 * lines. A linear search keeps the keys unique and leaves them in the order they were first set.
 */
#include "app/diag/environment.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/diag/redaction.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::betalog";

struct EnvInfo {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> entries;
};

EnvInfo& env_info() {
    static EnvInfo* e = new EnvInfo;  // never destroyed: report threads may read it during exit
    return *e;
}

}  // namespace

void set_env_info(std::string_view key, std::string value) {
    // Redaction comes first, so neither the log line nor the stored entry ever holds the raw
    // value.
    value = redact_secrets(value);
    base::log::info(kTarget, "環境情報 {}: {}", key, value);
    auto& e = env_info();
    std::lock_guard l(e.mutex);
    for (auto& [k, v] : e.entries)
        if (k == key) {
            // Replacing in place keeps the key's position in the list.
            v = std::move(value);
            return;
        }
    e.entries.emplace_back(std::string(key), std::move(value));
}

std::vector<std::string> env_info_lines() {
    auto& e = env_info();
    std::lock_guard l(e.mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : e.entries) out.push_back(k + ": " + v);
    return out;
}

void keep_only_env_info(std::string_view key) {
    auto& e = env_info();
    std::lock_guard l(e.mutex);
    std::erase_if(e.entries, [&](const auto& kv) { return kv.first != key; });
}

}  // namespace mirun::app
