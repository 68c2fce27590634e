/*
 * Takes commands off the network channel in a coroutine, logging each join request, and returns
 * success once the channel closes; while the channel is empty the coroutine is suspended, so its
 * thread stays free for other work.
 */
#include "app/net/lobby.hpp"

#include "base/channel_asio.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace {
constexpr const char* kTarget = "mirun_app::net::session";
}

boost::asio::awaitable<std::expected<void, std::string>> run_lobby(std::shared_ptr<SharedState>, NetReceiver rx,
                                                                   Runtime) {
    for (;;) {
        auto cmd = co_await base::async_recv<NetCommand>(rx);
        if (!cmd) {
            base::log::info(kTarget, "join channel closed before any join request; net idle");
            co_return std::expected<void, std::string>{};
        }
        if (auto* j = std::get_if<Join>(&*cmd))
            base::log::info(kTarget, "join requested room={} name={}", j->room, j->name);
    }
}

}  // namespace mirun::app::net
