/*
 * Arms a shot for another participant's request if photos are enabled and the sender is the host
 * when the request is handled; a refusal is logged with its reason and nothing else happens.
 */
#include "app/net/room/photo_request.hpp"

#include "app/config/config.hpp"
#include "app/layout/authority.hpp"
#include "app/output/photo.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

void handle_peer_photo_request(SharedState& st, const std::string& from, uint32_t sec) {
    constexpr std::string_view kTarget = "mirun_app::photo";
    if (!config::photo_enabled()) return base::log::info(kTarget, "photo: ignored reason=disabled from={}", from);
    if (!layout::sender_is_host(st, from)) return base::log::info(kTarget, "photo: ignored reason=not-host from={}", from);
    (void)arm_photo(st, sec, "host");
}

}  // namespace mirun::app::net
