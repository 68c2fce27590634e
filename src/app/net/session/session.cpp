#include "app/room_items/room_items.hpp"
#include "app/net/session/session.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <unordered_set>

#include "app/diag/session_log.hpp"
#include "app/layers/layer.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "signal/url.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::session";
constexpr auto kTick = std::chrono::milliseconds(250);
// How long the page's join waits for the room's verdict before it is answered as taken; the
// service answers a name card within a moment.
constexpr auto kJoinVerdictWait = std::chrono::seconds(10);

void timeline(SharedState& st, std::string text) { push_timeline(*st.diag.session_log.lock(), std::move(text)); }

// One timer that any watched channel can cut short. The session runs on a strand, so the
// posted cancel never races the wait; the flag covers a send that lands before the wait starts.
class Waker {
public:
    explicit Waker(asio::any_io_executor ex)
        : ex_(ex), timer_(std::make_shared<asio::steady_timer>(ex)), pending_(std::make_shared<std::atomic<bool>>()) {}
    template <class R>
    void watch(R& rx) {
        rx.set_notify([ex = ex_, weak = std::weak_ptr(timer_), p = pending_] {
            p->store(true);
            asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
    }
    void rearm() { pending_->store(false); }
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (pending_->exchange(false)) co_return;
        timer_->expires_at(deadline);
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<std::atomic<bool>> pending_;
};

std::string nat_text(const NatSize& n) { return n ? fmt::format("{}x{}", n->first, n->second) : "None"; }

// The service tells a connection nothing of the room, and the room nothing of it, until it
// shows itself with its name card.
void show_self(SessionPorts& ports, const SignalLink& link, const NatSize& nat) {
    if (!ports.send_namecard) return;
    if (auto r = ports.send_namecard(link, nat); !r) base::log::warn(kTarget, "入室時の namecard 送信に失敗 e={}", r.error());
}

}  // namespace

void PipelineHandle::cancel() const {
    if (!job) return;
    asio::post(job->executor, [c = job->cancel] { c->emit(asio::cancellation_type::all); });
}

PipelineHandle spawn_pipeline_task(asio::any_io_executor ex, asio::awaitable<PipelineResult> task) {
    auto [tx, rx] = base::make_channel<PipelineOutcome>();
    auto job = std::make_shared<PipelineJob>();
    job->done = std::move(rx);
    job->cancel = std::make_shared<asio::cancellation_signal>();
    job->executor = ex;
    asio::co_spawn(ex, std::move(task),
                   // The handler keeps the signal alive: its slot must outlive the operation even
                   // when the session has already dropped the handle.
                   asio::bind_cancellation_slot(job->cancel->slot(),
                                                [tx = std::move(tx), keep = job->cancel](std::exception_ptr e,
                                                                                         PipelineResult r) {
                                                    if (!e) {
                                                        tx.send(std::move(r));
                                                        return;
                                                    }
                                                    try {
                                                        std::rethrow_exception(e);
                                                    } catch (const std::exception& x) {
                                                        tx.send(std::unexpected(std::string(x.what())));
                                                    } catch (...) {
                                                        tx.send(std::unexpected(std::string("unknown failure")));
                                                    }
                                                }));
    return PipelineHandle{std::move(job)};
}

std::optional<std::string> local_source_type(SharedState& state, const NatSize& nat_size) {
    if (!nat_size) return std::nullopt;
    const size_t source = state.capture.capture_source.lock()->index();
    if (state.capture.share_on.load() && state.session.publish_composite.load()) return "share";
    if (source == 1 || source == 2) return "capture";  // monitor, window
    return "camera";
}

namespace {

bool forget_capture_choice(CaptureSource& source) {
    if (!std::holds_alternative<SourceMonitor>(source) && !std::holds_alternative<SourceWindow>(source) &&
        !std::holds_alternative<SourceCamera>(source))
        return false;
    source = SourceNone{};
    base::log::info(kTarget, "退出: 画面/ウィンドウ/カメラの選択を解除（次のルームでは選び直し）");
    return true;
}

}  // namespace

asio::awaitable<void> end_session_cleanup(SharedState& state, SessionPorts& ports) {
    std::unordered_set<std::string> ids;
    {
        auto peers = state.session.peers.lock();
        ids.reserve(peers->size());
        for (auto& [id, _] : *peers) ids.insert(id);
    }
    {
        auto layers = state.layers.lock();
        for (auto& l : *layers)
            if (auto id = peer_user_id(l)) ids.insert(std::move(*id));
    }
    // A peer without a card or a layer yet (just joined) would otherwise stay open into the next
    // session on the reused transport.
    if (ports.transport_peer_ids)
        for (auto& id : co_await ports.transport_peer_ids()) ids.insert(id);
    if (ports.close_peer_forced)
        for (auto& id : ids) co_await ports.close_peer_forced(id);
    {
        auto lh = state.layout.layout_host.lock();
        lh->host_id.reset();
        lh->handed_to.reset();
    }
    // A camera, monitor or window chosen for this room is not chosen for the next: its capture
    // would be published there before the user chose anything.
    if (forget_capture_choice(*state.capture.capture_source.lock())) state.capture.capture_source_changed.store(true);
    // The lobby and the next room start unlocked, uncropped and uncapped. The service tells a room's
    // lock only when it changes, so a lock kept from this room would be shown in the next one.
    state.session.room_locked.store(false);
    state.layout.compose_locked.store(false);
    state.layout.compose_crop.lock()->crop.reset();
    state.layout.host_fps_cap.store(60);
    state.session.signal.lock()->reset();
    state.session.ws_connected.store(false);
    { auto tx = std::exchange(*state.session.peer_message_tx.lock(), std::nullopt); }
    state.session.send_generation.fetch_add(1);
    state.session.publish_composite.store(false);
    state.session.publishing.store(false);
    if (ports.reset_room_extras) ports.reset_room_extras();
    state.compose.layout_guide.lock()->reset();
    state.session.video_peers.lock()->clear();
    // Own items included, so nothing is carried into the next room.
    room_items::clear_all_room_items(state);
}

asio::awaitable<std::expected<SessionEnd, std::string>> run_room_session(std::shared_ptr<SharedState> state,
                                                                         NetReceiver& commands, SessionParams p,
                                                                         SessionPorts ports) {
    auto& st = *state;
    base::Clock& clock = base::session_clock();
    auto ex = co_await asio::this_coro::executor;

    base::log::info(kTarget, "joining room room={} name={} user_id={}", p.room, p.name, p.user_id);
    const auto joining_since = clock.now();
    std::shared_ptr<JoinAnswer> answer = std::move(p.join_answer);
    // A refusal reaches the page through its join's answer while it waits for one; later, or
    // without a page waiting, as the session notice.
    auto tell = [&](std::string notice) {
        if (answer && answer->give(notice)) return;
        *st.session.session_notice.lock() = std::move(notice);
    };
    auto taken = [&] {
        if (answer) answer->give(std::nullopt);
    };
    auto first = co_await ports.connect();
    if (!first) {
        // Nothing else stops the publishing the lobby started for this session.
        if (p.send_task) p.send_task->cancel();
        st.session.send_generation.fetch_add(1);
        // Turned away at the door: the page stays on (or goes back to) the entry screen and says why.
        if (first.error().ends_with(signal::kUserIdInUse)) {
            base::log::warn(kTarget, "user id in use → 入室できずセッション終了");
            tell(kUserIdInUseNotice);
        } else if (answer) {
            answer->give(first.error());
        }
        co_return std::unexpected(first.error());
    }
    SignalLink link = std::move(*first);
    show_self(ports, link, p.nat_size);
    *st.session.my_name.lock() = p.name;
    start_session_log(*st.diag.session_log.lock(), p.room, p.name);
    st.session.ws_connected.store(true);
    timeline(st, p.nat_size ? fmt::format("送信開始 {}x{}（sendrecv）", p.nat_size->first, p.nat_size->second)
                            : std::string("受信専用で参加（recvonly）"));

    ReconnectBackoff backoff;
    auto connected_at = clock.now();
    bool joined_once = false;
    std::optional<PipelineHandle> pipeline = std::move(p.send_task);
    NatSize nat = p.nat_size;
    auto next_tick = std::chrono::steady_clock::now();
    std::mt19937 rng{std::random_device{}()};

    Waker waker(ex);
    waker.watch(commands);
    auto watch_link = [&] { waker.watch(*link.events); };
    watch_link();
    auto watch_pipeline = [&] {
        if (pipeline) waker.watch(pipeline->job->done);
    };
    watch_pipeline();

    enum class Mode { Connected, Dropped, Reconnect, GaveUp } mode = Mode::Connected;
    bool attempt_failed = false;  // the drop comes from a failed reconnection, not a live link
    std::optional<SessionEnd> end;
    bool leave_connected = false;

    auto restart_pipeline = [&] {
        if (pipeline) {
            pipeline->cancel();
            base::log::info(kTarget, "進行中の送信再起動を中断して最新要求へ差し替え");
            pipeline.reset();
        }
        st.session.send_generation.fetch_add(1);
        base::log::info(kTarget, "送信パイプライン再起動");
        if (ports.restart_pipeline) pipeline = ports.restart_pipeline();
        watch_pipeline();
    };

    while (!end) {
        if (mode == Mode::Connected) {
            bool restart_requested = false;
            waker.rearm();
            // Poll the four branches in rotation from a random start; the first ready one is served.
            const int start = int(rng() % 4);
            bool served = false;
            for (int k = 0; k < 4 && !served && !end && mode == Mode::Connected; ++k) {
                switch ((start + k) % 4) {
                    case 0: {  // event
                        if (auto ev = link.events->try_recv()) {
                            served = true;
                            if (ev->kind == SessionEvent::Kind::Kicked) {
                                const std::string notice = kick_notice(ev->until, clock.wall_ms());
                                base::log::warn(kTarget, "kicked → セッション終了（再接続なし） detail={}", notice);
                                timeline(st, fmt::format("キックされた: {}", notice));
                                tell(notice);
                                end = SessionEnd::Kicked;
                            } else if (ev->kind == SessionEvent::Kind::Closed && ev->replaced) {
                                base::log::warn(kTarget, "WS closed: replaced → 再接続を停止");
                                timeline(st, "WS切断（replaced・再接続停止）");
                                tell(kReplacedNotice);
                                end = SessionEnd::Replaced;
                            } else if (ev->kind == SessionEvent::Kind::Closed && ev->user_id_in_use) {
                                // Another install showed itself under the id a moment before this
                                // connection did: knocking again changes nothing.
                                base::log::warn(kTarget, "WS closed: user id in use → 再接続を停止・セッション終了");
                                timeline(st, "WS切断（ユーザーID使用中・再接続停止）");
                                tell(kUserIdInUseNotice);
                                end = SessionEnd::UserIdInUse;
                            } else if (ev->kind == SessionEvent::Kind::Closed) {
                                base::log::warn(kTarget, "WS切断 → 再接続へ");
                                timeline(st, "WS切断 → 再接続へ");
                                mode = Mode::Dropped;
                            } else if (ports.dispatch) {
                                auto r = co_await ports.dispatch(*ev, joined_once, nat);
                                if (!r) base::log::warn(kTarget, "event handling error e={}", r.error());
                                if (joined_once) taken();
                            }
                            // Refused at the door, the joiner would only knock again and again; a
                            // member already in keeps its connections and reconnects as usual.
                            if (ev->kind == SessionEvent::Kind::RoomLocked && !joined_once && !end) {
                                base::log::warn(kTarget, "room-locked → 入室できずセッション終了（再接続なし）");
                                timeline(st, "ロック中のため入室拒否");
                                tell(kRoomLockedNotice);
                                end = SessionEnd::RoomLocked;
                            } else if (ev->kind == SessionEvent::Kind::RoomFull && !joined_once && !end) {
                                base::log::warn(kTarget, "room-full → 入室できずセッション終了（再接続なし）");
                                timeline(st, "満員のため入室拒否");
                                tell(kRoomFullNotice);
                                end = SessionEnd::RoomFull;
                            }
                        } else if (link.events->is_finished()) {
                            served = true;
                            mode = Mode::Dropped;
                        }
                        break;
                    }
                    case 1: {  // command
                        if (auto cmd = commands.try_recv()) {
                            served = true;
                            if (std::holds_alternative<Join>(*cmd))
                                base::log::warn(kTarget, "入室中の join 要求は無視");
                            else if (std::holds_alternative<RestartPipeline>(*cmd))
                                restart_requested = true;
                            else
                                leave_connected = true, end = SessionEnd::Left;
                        } else if (commands.is_finished()) {
                            served = true;
                            leave_connected = true, end = SessionEnd::Left;
                        }
                        break;
                    }
                    case 2: {  // pipeline
                        if (!pipeline) break;
                        if (auto out = pipeline->job->done.try_recv()) {
                            served = true;
                            pipeline.reset();
                            if (!*out) {
                                base::log::warn(kTarget, "送信パイプライン再起動タスクが失敗 e={}", out->error());
                            } else {
                                pipeline = std::move((*out)->follow_up);
                                watch_pipeline();
                                nat = (*out)->size;
                                base::log::info(kTarget, "送信パイプライン起動 完了 → sourceType を再申告 nat_size={} source_type={}",
                                                nat_text(nat), local_source_type(st, nat).value_or("None"));
                                if (ports.send_namecard)
                                    if (auto r = ports.send_namecard(link, nat); !r)
                                        base::log::warn(kTarget, "再起動後の namecard 再申告に失敗 e={}", r.error());
                            }
                        } else if (pipeline->job->done.is_finished()) {
                            pipeline.reset();
                        }
                        break;
                    }
                    case 3: {  // tick
                        const auto now = std::chrono::steady_clock::now();
                        if (now < next_tick) break;
                        served = true;
                        next_tick += clock.to_real(kTick);
                        if (next_tick <= now) next_tick = now + clock.to_real(kTick);
                        if (!joined_once && clock.now() - joining_since > kJoinVerdictWait) taken();
                        if (ports.alpha_pack_mismatch && ports.alpha_pack_mismatch() && joined_once) {
                            base::log::info(kTarget, "alpha pack: 送信を張り直す pack={}", st.compose.send_composite_packed.load());
                            restart_requested = true;
                        }
                        break;
                    }
                }
            }
            if (end) break;
            if (restart_requested) restart_pipeline();
            if (!served) co_await waker.wait_until(next_tick);
            continue;
        }

        if (mode == Mode::Dropped) {
            // No verdict came on that connection: the page's join was taken, and what the
            // reconnections meet reaches it as a notice, as for a member.
            taken();
            st.session.ws_connected.store(false);
            const auto delay = attempt_failed ? backoff.on_attempt_failed()
                                              : backoff.on_connection_lost(clock.now() - connected_at);
            attempt_failed = false;
            if (!delay) {
                base::log::warn(kTarget, "WS再接続上限（{}回）到達 → 再接続停止（P2Pは継続）", kReconnectLimit);
                timeline(st, fmt::format("WS再接続上限（{}回）到達・再接続停止（P2P継続）", kReconnectLimit));
                mode = Mode::GaveUp;
                continue;
            }
            base::log::warn(kTarget, "WS切断 → {}ms 後に再接続（試行 {}/{}）", delay->count(), backoff.attempts(), kReconnectLimit);
            timeline(st, fmt::format("WS再接続予約（{}ms 後・試行{}/{}）", delay->count(), backoff.attempts(), kReconnectLimit));
            // BACKOFF: the delay, or a command.
            const auto deadline = std::chrono::steady_clock::now() + clock.to_real(*delay);
            mode = Mode::Reconnect;
            for (;;) {
                waker.rearm();
                if (auto cmd = commands.try_recv()) {
                    if (std::holds_alternative<Leave>(*cmd)) end = SessionEnd::Left;
                    break;  // Join / RestartPipeline: dropped, reconnect at once
                }
                if (commands.is_finished()) {
                    end = SessionEnd::Left;
                    break;
                }
                if (std::chrono::steady_clock::now() >= deadline) break;
                co_await waker.wait_until(deadline);
            }
            continue;
        }

        if (mode == Mode::Reconnect) {
            base::log::info(kTarget, "WS 再接続中…");
            auto again = co_await ports.connect();
            if (again) {
                base::log::info(kTarget, "WS 再接続成功");
                timeline(st, "WS再接続成功");
                connected_at = clock.now();
                link.events->set_notify(nullptr);
                link = std::move(*again);
                show_self(ports, link, nat);
                watch_link();
                st.session.ws_connected.store(true);
                mode = Mode::Connected;
            } else if (again.error().ends_with(signal::kUserIdInUse)) {
                // The room was left empty and someone took the id meanwhile: knocking again changes nothing.
                base::log::warn(kTarget, "user id in use → 再接続を停止・セッション終了");
                timeline(st, "WS再接続拒否（ユーザーID使用中）");
                tell(kUserIdInUseNotice);
                end = SessionEnd::UserIdInUse;
            } else {
                base::log::warn(kTarget, "WS 再接続失敗 → 次のバックオフへ e={}", again.error());
                timeline(st, fmt::format("WS再接続失敗: {}", again.error()));
                attempt_failed = true;  // the counter keeps its value
                mode = Mode::Dropped;
            }
            continue;
        }

        // GAVE_UP: only the command channel is served.
        waker.rearm();
        if (auto cmd = commands.try_recv()) {
            if (std::holds_alternative<Leave>(*cmd)) end = SessionEnd::Left;
            continue;
        }
        if (commands.is_finished()) {
            end = SessionEnd::Left;
            continue;
        }
        co_await waker.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
    }

    // Ends (the end-specific steps above are done for kick and replacement).
    if (*end == SessionEnd::Left) {
        if (leave_connected) {
            const std::string my_id = p.user_id;
            const bool host = [&] {
                auto lh = st.layout.layout_host.lock();
                return lh->host_id && *lh->host_id == my_id;
            }();
            if (host && link.send_text) link.send_text(R"({"type":"host-bye"})");
            timeline(st, "退出（ロビーへ戻る）");
        } else {
            timeline(st, "退出（切断中・ロビーへ戻る）");
        }
    }
    commands.set_notify(nullptr);
    link.events->set_notify(nullptr);
    if (pipeline) {
        pipeline->job->done.set_notify(nullptr);
        pipeline->cancel();
        pipeline.reset();
    }
    taken();
    co_await end_session_cleanup(st, ports);
    if (link.close) link.close();
    co_return *end;
}

}  // namespace mirun::app::net
