/*
 * Counts peer connections and posts the totals once per IceLegTable. Status texts open and mark
 * legs, closing a peer moves its leg into the totals, and a flush adds the legs still open and
 * then sends. The functions that take a bare table do no locking; flush_ice_stats locks around the
 * drain only.
 */
#include "signal/icestats.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "rtc/status_text.hpp"
#include "signal/http.hpp"
#include "signal/messages.hpp"
#include "signal/url.hpp"

namespace mirun::signal {
namespace {
constexpr const char* kTarget = "mirun_app::icestats";
constexpr std::chrono::milliseconds kTimeout{5000};
}  // namespace

void record_ice_leg(IceLegTable& table, std::string_view peer_id, std::string_view text) {
    auto it = table.open_legs.find(peer_id);
    // Whatever the text says, the first one for a peer opens its leg, as not connected.
    if (it == table.open_legs.end()) it = table.open_legs.emplace(std::string(peer_id), false).first;
    // The mark is never taken back: a leg that connects and later fails still counts as ok.
    if (text == rtc::status_text::kConnected) it->second = true;
}

void close_ice_leg(IceLegTable& table, std::string_view peer_id) {
    auto it = table.open_legs.find(peer_id);
    if (it == table.open_legs.end()) return;
    ++table.legs;
    if (it->second) ++table.ok;
    table.open_legs.erase(it);
}

std::optional<std::pair<uint32_t, uint32_t>> drain_ice_legs(IceLegTable& table) {
    if (table.reported) return std::nullopt;
    for (auto& [peer, connected] : table.open_legs) {
        ++table.legs;
        if (connected) ++table.ok;
    }
    table.open_legs.clear();
    // Returning before the mark is set keeps the single report available for a later flush when
    // there is nothing to count yet.
    if (table.legs == 0) return std::nullopt;
    table.reported = true;
    return std::pair{table.legs, table.ok};
}

std::string ice_stats_body(uint32_t legs, uint32_t ok) {
    return Json{{"client", std::string(kClientName)}, {"legs", legs}, {"ok", ok}}.dump();
}

void post_ice_stats(std::string_view base_url, uint32_t legs, uint32_t ok) {
    auto reply = http_request(service_url(base_url, "/ice-stats"), ice_stats_body(legs, ok), "application/json", kTimeout);
    if (!reply) {
        if (reply.error().client)
            base::log::warn(kTarget, "ice-stats: HTTP クライアント構築失敗 e={}", reply.error().text);
        else
            base::log::warn(kTarget, "ice-stats 送信失敗 e={}", reply.error().text);
        return;
    }
    base::log::info(kTarget, "ice-stats 送信 status={} legs={} ok={}", reply->status, legs, ok);
}

void flush_ice_stats(base::Locked<IceLegTable>& ice_legs, bool blocking) {
    // The lock ends with this block, so a request of up to 5 seconds does not hold up threads that
    // record legs.
    std::optional<std::pair<uint32_t, uint32_t>> counts;
    {
        auto table = ice_legs.lock();
        counts = drain_ice_legs(*table);
    }
    if (!counts) return;
    std::string base_url = signal_base();
    if (blocking) {
        post_ice_stats(base_url, counts->first, counts->second);
        return;
    }
    try {
        // The detached thread can outlive this call, so it captures copies; the constructor throws
        // system_error when no thread can be started.
        std::thread([base_url, c = *counts] { post_ice_stats(base_url, c.first, c.second); }).detach();
    } catch (const std::system_error& e) {
        base::log::warn(kTarget, "ice-stats 送信失敗 e={}", e.what());
    }
}

}  // namespace mirun::signal
