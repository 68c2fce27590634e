/*
 * Builds transports inside the test process and carries signalling between them. Net::add gives
 * each Side its own channels and starts two coroutines for it on the executor: one hands its
 * offers, answers and candidates to the Side they name, the other stores its status reports for
 * the test to query. With a linked descriptor, messages for an id not found here go out through
 * it. run and wait_for put work on the executor and block the calling thread for the result.
 */
#pragma once
// Two or more transports on one executor thread, their signalling relayed as the room session
// would relay it through the service.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "base/channel_asio.hpp"
#include "base/env_test_support.hpp"
#include "rtc/impl/rtc_inner.hpp"
#include "rtc/rtc.hpp"

namespace mirun::rtc::testing {

namespace asio = boost::asio;

// The record behind a handle for one peer, read on the executor.
inline std::shared_ptr<impl::PeerEntry> peer_entry(const Rtc& rtc, const std::string& peer_id) {
    return impl::get_peer_connection(*impl::Access::inner(rtc), peer_id);
}

// relay consumes signal_rx and collect_status consumes status_rx, so a test reads rx, app_rx and
// file_rx itself and asks Net for statuses.
struct Side {
    std::string id;
    Rtc rtc;
    std::optional<RtcReceivers> rx;
    Receiver<SignalOut> signal_rx;
    Receiver<RtcStatus> status_rx;
    Receiver<AppMessage> app_rx;
    Receiver<FileEvent> file_rx;
    std::vector<std::string> sent_sdp;  // every offer and answer this side sent (munged)
};

class Net {
public:
    // The work guard keeps io_.run() from returning while no coroutine is pending, as before the
    // first add.
    Net() : work_(asio::make_work_guard(io_)) {
        base::env::set_value("MIRUN_ICE_LOOPBACK", "1");
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Net() {
        // The shutdown makes the blocked read return, so the join can finish. It comes first so
        // that the reader posts no further delivery while the sides close.
        if (reader_.joinable()) {
            ::shutdown(remote_fd_, SHUT_RDWR);
            reader_.join();
        }
        for (auto& [id, s] : sides_) asio::co_spawn(io_, s->rtc.close_all(), asio::use_future).get();
        // Let the closes finish before the loop stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        work_.reset();
        io_.stop();
        thread_.join();
    }

    Side& add(const std::string& id, std::function<RtcConfig(RtcConfig)> tweak = {}) {
        auto side = std::make_unique<Side>();
        side->id = id;
        auto [stx, srx] = base::make_channel<SignalOut>();
        auto [ttx, trx] = base::make_channel<RtcStatus>();
        auto [atx, arx] = base::make_channel<AppMessage>();
        auto [ftx, frx] = base::make_channel<FileEvent>();
        // tweak runs last, so it can replace anything set here, the channel senders included.
        auto cfg = with_file_event_tx(with_app_message_tx(with_status_tx(make_rtc_config(id), ttx), atx), ftx);
        if (tweak) cfg = tweak(std::move(cfg));
        auto built = build_rtc_api(std::move(cfg), stx, io_.get_executor());
        side->rtc = built->first;
        side->rx.emplace(std::move(built->second));
        side->signal_rx = std::move(srx);
        side->status_rx = std::move(trx);
        side->app_rx = std::move(arx);
        side->file_rx = std::move(frx);
        // Taken before the move empties side. It stays valid as sides_ grows because the map holds
        // a pointer, but ids must be unique: a second add would destroy the Side the first one's
        // coroutines use.
        Side& ref = *side;
        sides_[id] = std::move(side);
        asio::co_spawn(io_, relay(ref), asio::detached);
        asio::co_spawn(io_, collect_status(ref), asio::detached);
        return ref;
    }

    // Runs a coroutine on the executor and waits for its result.
    template <class F>
    auto run(F make) {
        // Must not be called on the executor thread, where get() would block the one thread that
        // can finish the coroutine. make lives until get() returns, so a lambda's captures outlast
        // the coroutine; an exception from it is rethrown here.
        return asio::co_spawn(io_, make(), asio::use_future).get();
    }

    // Waits until pred holds (checked on the executor), up to `timeout`.
    bool wait_for(std::function<bool()> pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        // The deadline is checked before each poll, so a zero timeout returns false without
        // calling pred.
        while (std::chrono::steady_clock::now() < end) {
            if (run([&]() -> Task<bool> { co_return pred(); })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::vector<RtcStatus> statuses(const std::string& id) {
        // Returns a copy made under the lock, so callers can loop over it while collect_status
        // appends. An unknown id gives an empty list.
        std::lock_guard l(mutex_);
        return status_[id];
    }
    bool saw_text(const std::string& id, const std::string& peer, std::string_view text) {
        for (const auto& s : statuses(id))
            if (auto* i = std::get_if<rtc_status::Info>(&s); i && i->peer == peer && i->text == text) return true;
        return false;
    }
    size_t count_removed(const std::string& id, const std::string& peer) {
        size_t n = 0;
        for (const auto& s : statuses(id))
            if (auto* r = std::get_if<rtc_status::PeerRemoved>(&s); r && r->peer == peer) ++n;
        return n;
    }
    // Call inside wait_for (on the executor).
    bool connected(const std::string& a, const std::string& b) {
        // This is a's view alone, so a caller that needs both ends asks again with the ids
        // swapped.
        auto e = peer_entry(sides_.at(a)->rtc, b);
        return e && e->pc->connection_state() == ConnState::Connected && e->signal_dc &&
               e->signal_dc->ready_state() == DcState::Open && e->file_dc->ready_state() == DcState::Open;
    }
    // Signalling for peers that live in another process goes over `fd` as JSON lines; lines
    // read from it are handed to the local side they name.
    void link_remote(int fd) {
        // fd must be a socket, since the destructor ends the reader with shutdown; closing it
        // stays with the caller. Call this at most once: assigning over a joinable std::thread
        // terminates the program.
        remote_fd_ = fd;
        reader_ = std::thread([this, fd] {
            std::string buf;
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<size_t>(n));
                // One read may bring several lines or part of one. A read of one and a half lines
                // delivers the first and keeps the half in buf until its newline arrives.
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                    auto j = nlohmann::json::parse(buf.substr(0, nl));
                    asio::co_spawn(io_, deliver(j), asio::detached);
                }
            }
        });
    }
    // Drops relayed signalling for this side while set (a lost service path).
    std::atomic<bool> drop_signalling{false};
    asio::io_context& io() { return io_; }
    Side& side(const std::string& id) { return *sides_.at(id); }

private:
    Task<> deliver(nlohmann::json j) {
        auto* to = find(j["to"]);
        if (!to) co_return;
        std::string kind = j["kind"], from = j["from"];
        if (kind == "offer") co_await to->rtc.handle_remote_offer(from, j["sdp"]);
        else if (kind == "answer") co_await to->rtc.handle_remote_answer(from, j["sdp"]);
        else co_await to->rtc.handle_remote_candidate(from, j["candidate"]);
    }
    // False hands the message back to relay: an ICE restart concerns the sender itself, and a
    // local addressee needs no descriptor.
    bool forward(const Side& s, const SignalOut& m) {
        nlohmann::json j;
        if (auto* o = std::get_if<signal_out::Offer>(&m)) j = {{"kind", "offer"}, {"to", o->to}, {"sdp", o->sdp}};
        else if (auto* a = std::get_if<signal_out::Answer>(&m)) j = {{"kind", "answer"}, {"to", a->to}, {"sdp", a->sdp}};
        else if (auto* c = std::get_if<signal_out::IceCandidate>(&m))
            j = {{"kind", "candidate"}, {"to", c->to}, {"candidate", c->candidate}};
        else return false;
        if (find(j["to"]) || remote_fd_ < 0) return false;
        j["from"] = s.id;
        // dump() without indent writes no raw newline and escapes those in the SDP, so a newline
        // can mark the end of a message.
        std::string line = j.dump() + "\n";
        return ::write(remote_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    Task<> relay(Side& s) {
        // Local messages are awaited one at a time, so a side's candidates can't overtake the
        // offer sent before them.
        while (auto m = co_await base::async_recv<SignalOut>(s.signal_rx)) {
            // Tested ahead of the other branches, so restart requests are discarded too.
            if (drop_signalling) continue;
            if (forward(s, *m)) continue;
            if (auto* o = std::get_if<signal_out::Offer>(&*m)) {
                s.sent_sdp.push_back(o->sdp);
                if (auto* to = find(o->to)) co_await to->rtc.handle_remote_offer(s.id, o->sdp);
            } else if (auto* a = std::get_if<signal_out::Answer>(&*m)) {
                s.sent_sdp.push_back(a->sdp);
                if (auto* to = find(a->to)) co_await to->rtc.handle_remote_answer(s.id, a->sdp);
            } else if (auto* c = std::get_if<signal_out::IceCandidate>(&*m)) {
                if (auto* to = find(c->to)) co_await to->rtc.handle_remote_candidate(s.id, c->candidate);
            } else if (auto* r = std::get_if<signal_out::IceRestart>(&*m)) {
                if (!co_await s.rtc.make_ice_restart_offer(r->peer)) s.rtc.schedule_reconnect(r->peer);
            }
        }
    }
    Task<> collect_status(Side& s) {
        while (auto m = co_await base::async_recv<RtcStatus>(s.status_rx)) {
            std::lock_guard l(mutex_);
            status_[s.id].push_back(*m);
        }
    }
    Side* find(const std::string& id) {
        auto it = sides_.find(id);
        return it == sides_.end() ? nullptr : it->second.get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::thread reader_;
    int remote_fd_ = -1;
    std::map<std::string, std::unique_ptr<Side>> sides_;
    // Guards status_, which the executor appends to and test threads read.
    std::mutex mutex_;
    std::map<std::string, std::vector<RtcStatus>> status_;
};

}  // namespace mirun::rtc::testing
