/*
 * Asks the service for TURN servers and reduces the reply to the entries that can be used.
 * fetch_turn_credentials makes one blocking request, checks nesting depth and syntax, then leaves
 * the selection to ice_servers_from_reply. No failure handled here reaches the caller as an error:
 * the list is empty and the log tells why.
 */
#include "signal/turn.hpp"

#include "base/json_limits.hpp"
#include "base/log.hpp"
#include "signal/http.hpp"
#include "signal/url.hpp"

namespace mirun::signal {
namespace {
constexpr const char* kTarget = "mirun_app::turn";
constexpr std::chrono::milliseconds kTimeout{3000};
}  // namespace

// Works element by element, so one malformed entry doesn't cost the others. A reply of another
// shape gives an empty list.
std::vector<IceServerEntry> ice_servers_from_reply(const Json& reply) {
    std::vector<IceServerEntry> out;
    if (!reply.is_object()) return out;
    auto servers = reply.find("iceServers");
    if (servers == reply.end() || !servers->is_array()) return out;
    for (const auto& e : *servers) {
        if (!e.is_object()) continue;
        auto urls = e.find("urls");
        if (urls == e.end()) continue;
        std::vector<std::string> all;
        // "urls" may be one string or an array of them; both end up in one list, and array
        // elements that aren't strings are dropped.
        if (urls->is_string()) {
            all.push_back(urls->get<std::string>());
        } else if (urls->is_array()) {
            for (const auto& u : *urls)
                if (u.is_string()) all.push_back(u.get<std::string>());
        } else {
            continue;
        }
        IceServerEntry entry;
        // From ["stun:a", "turn:b"] just "turn:b" is kept; an entry with nothing but STUN is
        // skipped below.
        for (auto& u : all)
            if (u.starts_with("turn:") || u.starts_with("turns:")) entry.urls.push_back(std::move(u));
        if (entry.urls.empty()) continue;
        auto user = e.find("username");
        auto cred = e.find("credential");
        if (user == e.end() || !user->is_string() || cred == e.end() || !cred->is_string()) continue;
        entry.username = user->get<std::string>();
        entry.credential = cred->get<std::string>();
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<IceServerEntry> fetch_turn_credentials(std::string_view base_url, const TurnMember& member) {
    std::string url = service_url(base_url, "/turn-credentials");
    // Without a room the request carries no query at all, even if the other two fields are set.
    if (!member.room.empty())
        url += "?room=" + member.room + "&userId=" + member.user_id + "&vid=" + member.vid;
    auto reply = http_request(url, std::nullopt, "", kTimeout);
    if (!reply) {
        if (reply.error().client) {
            base::log::warn(kTarget, "turn-credentials: HTTP クライアント構築失敗 e={}", reply.error().text);
        } else {
            base::log::warn(kTarget, "turn-credentials 取得失敗（STUN のみで続行） e={}", reply.error().text);
        }
        return {};
    }
    // Checked on the raw text, so a body nested too deeply is refused before the parser builds
    // anything from it.
    if (!base::json_nesting_within(reply->body)) {
        base::log::warn(kTarget, "turn-credentials 取得失敗（STUN のみで続行） e=body nests deeper than {} levels",
                        base::kMaxJsonDepth);
        return {};
    }
    // The status is not judged: any JSON body is read.
    auto body = Json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) {
        base::log::warn(kTarget, "turn-credentials 取得失敗（STUN のみで続行） e=body is not JSON (status {})", reply->status);
        return {};
    }
    auto entries = ice_servers_from_reply(body);
    // Also the case when the reply had entries but none was usable. This is a normal outcome,
    // hence info and not a warning.
    if (entries.empty()) {
        base::log::info(kTarget, "turn-credentials: TURN 無し（STUN のみで動作）");
    } else {
        size_t urls = 0;
        for (auto& e : entries) urls += e.urls.size();
        base::log::info(kTarget, "turn-credentials 取得 entries={} urls={}", entries.size(), urls);
    }
    return entries;
}

}  // namespace mirun::signal
