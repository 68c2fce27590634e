#pragma once
// Per-session count of peer connections ("legs") and of those that reached the connected state,
// reported once to the service.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/locked.hpp"

namespace mirun::signal {

struct IceLegTable {
    std::map<std::string, bool, std::less<>> open_legs;  // peer -> reached "Connected"
    uint32_t legs = 0;
    uint32_t ok = 0;
    bool reported = false;
};

// Opens the peer's leg if needed; the transport's "Connected" text marks it.
void record_ice_leg(IceLegTable& table, std::string_view peer_id, std::string_view text);
// Counts and removes the peer's leg (its connection was removed).
void close_ice_leg(IceLegTable& table, std::string_view peer_id);
// Counts the open legs; (legs, ok) once per session, nothing when already reported or no leg.
std::optional<std::pair<uint32_t, uint32_t>> drain_ice_legs(IceLegTable& table);
std::string ice_stats_body(uint32_t legs, uint32_t ok);
// POST base + "/ice-stats" (5 s); the outcome is only logged.
void post_ice_stats(std::string_view base_url, uint32_t legs, uint32_t ok);
// Drains under the lock, then posts: on the calling thread when blocking, else on a detached thread.
void flush_ice_stats(base::Locked<IceLegTable>& ice_legs, bool blocking);

}  // namespace mirun::signal
