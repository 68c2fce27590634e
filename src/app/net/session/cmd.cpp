/*
 * Runs the network side on a thread of its own: an Asio context served by that thread and its
 * workers, plus a small pool for blocking work. The lobby coroutine decides the lifetime; when it
 * ends, the context is stopped, the threads are joined and the remaining tasks are destroyed.
 */
#include "app/net/session/cmd.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/net/session/lobby.hpp"
#include "app/net/session/runtime.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app::net {

namespace {
constexpr const char* kTarget = "mirun_app::net::session";
}

// `what` is kept as a bare pointer until the task ends, so pass a string literal. An escaping
// exception is logged here and does not reach the thread running the context.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, const char* what) {
    asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            base::log::error(kTarget, "task {} failed e={}", what, x.what());
        } catch (...) {
            base::log::error(kTarget, "task {} failed", what);
        }
    });
}

namespace {

asio::awaitable<void> run_net_loop(std::shared_ptr<SharedState> state, NetReceiver rx, Runtime rt,
                                   LobbyPortsFactory ports) {
    // Built first, because the next statement moves `state` away.
    auto lobby_ports = ports(state, rt);
    auto r = co_await run_lobby(std::move(state), std::move(rx), std::move(lobby_ports));
    if (!r) base::log::error(kTarget, "net loop exited with error e={}", r.error());
}

}  // namespace

void net_thread_main(std::shared_ptr<SharedState> state, NetReceiver rx, LobbyPortsFactory ports) {
    std::optional<asio::io_context> io;
    std::optional<asio::thread_pool> blocking;
    try {
        io.emplace();
        blocking.emplace(4);
    } catch (const std::exception& e) {
        base::log::error(kTarget, "ネットワーク用の非同期ランタイムを構築できない e={}", e.what());
        return;  // the receiver goes with this frame: the channel is closed from now on
    }
    // The workers start before the lobby is spawned; without this guard their `run()` would find
    // no work and return at once.
    auto work = asio::make_work_guard(*io);
    // This thread also runs the context, hence the minus one: 8 cores give 7 workers, and 1 or an
    // unknown 0 gives 1.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency()) - 1;
    std::vector<base::Thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        auto t = base::spawn_thread("mirun-net-worker", [&io] { io->run(); });
        if (t) threads.push_back(std::move(*t));
    }
    Runtime rt{*io, *blocking};
    // The lobby and its sessions run on one strand: their timers and channel hooks never race.
    auto loop = run_net_loop(std::move(state), std::move(rx), rt, std::move(ports));
    asio::co_spawn(asio::make_strand(*io), std::move(loop), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (...) {
                base::log::error(kTarget, "net loop exited with error e={}", base::describe_current_exception());
            }
        }
        // Releasing the guard alone would still wait for pending tasks; the stop makes every
        // `run()` return.
        work.reset();
        io->stop();
    });
    io->run();
    io->stop();
    // Workers and pool jobs must be finished before the context is destroyed, as they may still
    // use it.
    for (auto& t : threads) t.join();
    blocking->stop();
    blocking->join();
    io.reset();  // destroys every task still suspended on it
}

std::expected<void, std::string> spawn_net_thread(std::shared_ptr<SharedState> state, NetReceiver rx,
                                                  LobbyPortsFactory ports) {
    auto held = std::make_shared<NetReceiver>(std::move(rx));  // thread bodies must be copyable
    auto t = base::spawn_thread("mirun-net", [state = std::move(state), held, ports = std::move(ports)]() mutable {
        net_thread_main(std::move(state), std::move(*held), std::move(ports));
    });
    if (!t) return std::unexpected(std::string("spawn mirun-net thread"));
    t->detach();
    return {};
}

}  // namespace mirun::app::net
