// One transport facing a browser page: it offers, or with --answer it waits for the page's offer.
// Signalling travels as JSON lines: ours on stdout, the page's on stdin, relayed by the test
// driver. The program ends when stdin closes.
//   out: {"kind":"offer"|"answer"|"candidate"|"open"|"app"|"file-begin"|"error", ...}
//   in:  {"kind":"offer"|"answer","sdp":...} | {"kind":"candidate","candidate":{...}}
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel_asio.hpp"
#include "base/log.hpp"
#include "rtc/impl/rtc_inner.hpp"
#include "rtc/recorded_stream_support.hpp"
#include "rtc/rtc.hpp"

namespace asio = boost::asio;
using namespace mirun::rtc;
using namespace std::chrono_literals;

namespace {

// The page has no id of its own, so each call and lookup uses this one.
constexpr const char* kPeer = "browser";
// Both the main thread and the loop thread print.
std::mutex g_out_mutex;

// Writes one message as one line in a single call under the lock, so lines of two threads do not
// mix. The flush is needed because stdout into a pipe is block buffered and the driver would wait
// for the line.
void emit(const nlohmann::json& j) {
    std::lock_guard l(g_out_mutex);
    std::string line = j.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool channels_open(const Rtc& rtc) {
    // Looked up afresh on each call, since there is no entry until the connection to the page has
    // been made.
    auto e = impl::get_peer_connection(*impl::Access::inner(rtc), kPeer);
    return e && e->signal_dc && e->file_dc && e->signal_dc->ready_state() == DcState::Open &&
           e->file_dc->ready_state() == DcState::Open;
}

// Ends when the channel closes and the receive gives an empty optional. An IceRestart matches no
// branch and prints nothing. The receiver is held by reference, so it has to outlive the loop
// thread; main joins that thread before its channels go.
Task<> relay_out(Receiver<SignalOut>& rx) {
    while (auto m = co_await mirun::base::async_recv<SignalOut>(rx)) {
        if (auto* o = std::get_if<signal_out::Offer>(&*m)) emit({{"kind", "offer"}, {"sdp", o->sdp}});
        else if (auto* a = std::get_if<signal_out::Answer>(&*m)) emit({{"kind", "answer"}, {"sdp", a->sdp}});
        else if (auto* c = std::get_if<signal_out::IceCandidate>(&*m))
            emit({{"kind", "candidate"}, {"candidate", c->candidate}});
    }
}

Task<> report_app(Receiver<AppMessage>& rx) {
    while (auto m = co_await mirun::base::async_recv<AppMessage>(rx))
        emit({{"kind", "app"}, {"peer", m->peer}, {"value", m->value}});
}

Task<> report_files(Receiver<FileEvent>& rx) {
    // Chunk, End and Abort are taken off the channel too but print nothing.
    while (auto m = co_await mirun::base::async_recv<FileEvent>(rx))
        if (auto* b = std::get_if<file_event::Begin>(&*m))
            emit({{"kind", "file-begin"}, {"peer", b->peer}, {"hash", b->hash}, {"size", b->size}});
}

// Once both channels are open: say so, greet the page on both channels.
Task<> greet(Rtc rtc, std::atomic<bool>& open) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // 1200 rounds of 50 ms: the page has about a minute to connect.
    for (int i = 0; i < 1200 && !channels_open(rtc); ++i) {
        t.expires_after(50ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    // The loop above ends on success and on timeout alike, so the state is asked once more to tell
    // them apart.
    if (!channels_open(rtc)) {
        emit({{"kind", "error"}, {"text", "channels did not open"}});
        co_return;
    }
    emit({{"kind", "open"}});
    rtc.send_signal_json(kPeer, {{"hello", "from host"}});
    rtc.send_file_text(kPeer, R"({"t":"note","text":"file channel from host"})");
    // Set after both greetings have been handed over; from here on the video thread starts
    // writing.
    open = true;
}

}  // namespace

int main(int argc, char** argv) {
    // With --answer nothing is offered below; the connection then comes about through the page's
    // offer on stdin.
    const bool answering = argc > 1 && std::string_view(argv[1]) == "--answer";
    mirun::base::log::init_from_env();  // to stderr, which the driver shows on failure
    auto aus = mirun::rtc::testing::recorded_stream(150);
    if (aus.empty()) {
        emit({{"kind", "error"}, {"text", "no recorded stream"}});
        return 1;
    }

    asio::io_context io;
    // Keeps io.run() from returning before the first coroutine is spawned and whenever none is
    // pending.
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    auto [stx, srx] = mirun::base::make_channel<SignalOut>();
    auto [atx, arx] = mirun::base::make_channel<AppMessage>();
    auto [ftx, frx] = mirun::base::make_channel<FileEvent>();
    auto cfg = with_file_event_tx(with_app_message_tx(make_rtc_config("host"), atx), ftx);
    auto built = build_rtc_api(std::move(cfg), stx, io.get_executor());
    if (!built) {
        emit({{"kind", "error"}, {"text", built.error().text()}});
        return 1;
    }
    Rtc rtc = built->first;
    // greet() and the video thread hold references to these flags, so both must have ended before
    // main returns.
    std::atomic<bool> open{false}, done{false};
    asio::co_spawn(io, relay_out(srx), asio::detached);
    asio::co_spawn(io, report_app(arx), asio::detached);
    asio::co_spawn(io, report_files(frx), asio::detached);
    if (!answering)
        asio::co_spawn(
            io,
            [rtc]() -> Task<> {
                if (auto r = co_await rtc.connect_to(kPeer); !r) emit({{"kind", "error"}, {"text", r.error().text()}});
            },
            asio::detached);
    asio::co_spawn(io, greet(rtc, open), asio::detached);

    // The stream loops at 30 frames a second for as long as the page watches.
    std::thread video([&] {
        for (size_t i = 0; !done; ++i) {
            // The index wraps, so 150 units start again at unit 0. It also advances while the
            // channels are still closed, so the first unit written can be from anywhere in the
            // recording.
            if (open) rtc.write_sample(aus[i % aus.size()], 33'333'333ns);
            std::this_thread::sleep_for(33ms);
        }
    });

    for (std::string line; std::getline(std::cin, line);) {
        // Parsing without exceptions: a broken line, or one that is no object, is skipped and the
        // next one is read.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        std::string kind = j.value("kind", "");
        if ((kind == "answer" || kind == "offer") && j.contains("sdp") && j["sdp"].is_string()) {
            // Each message runs as its own coroutine. The text is copied into it because j is gone
            // by the next line, while the coroutine may still be waiting.
            asio::co_spawn(
                io,
                [rtc, offer = kind == "offer", sdp = j["sdp"].get<std::string>()]() -> Task<> {
                    std::expected<void, RtcError> r;
                    if (offer) r = co_await rtc.handle_remote_offer(kPeer, sdp);
                    else r = co_await rtc.handle_remote_answer(kPeer, sdp);
                    if (!r) emit({{"kind", "error"}, {"text", r.error().text()}});
                },
                asio::detached);
        } else if (kind == "candidate" && j.contains("candidate")) {
            asio::co_spawn(
                io, [rtc, c = j["candidate"]]() -> Task<> { co_await rtc.handle_remote_candidate(kPeer, c); },
                asio::detached);
        }
    }

    // The order matters: the video thread is stopped before the transport it writes to is closed.
    done = true;
    video.join();
    // Blocks until the close has finished, which works just because the loop thread is still
    // running here. It then runs for another 300 ms, so what the close posted late is still
    // carried out.
    asio::co_spawn(io, rtc.close_all(), asio::use_future).get();
    std::this_thread::sleep_for(300ms);
    work.reset();
    io.stop();
    loop.join();
    return 0;
}
