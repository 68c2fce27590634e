// The stack's one-time start-up, done ahead of the first join: its plug-ins, its DTLS certificate,
// and one connection over loopback, which sets up what only a connection does the first time (the
// bins and threads of a peer connection, the ICE agent's scan of the interfaces, the DTLS
// handshake, the SCTP stack).
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rtc/impl/stack_start.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/rtc.hpp"
#include "rtc/sdp.hpp"

namespace mirun::rtc {
namespace {

constexpr std::string_view kTarget = "mirun_rtc";
// Loopback connects in about a tenth of a second once warm; the process's first connection on a
// loaded machine has been seen to take seconds, and nothing waits for this one.
constexpr auto kWarmUpLimit = std::chrono::seconds(10);
// Closing waits for the other side's channel close; a side already gone is not waited for long.
constexpr auto kCloseLimit = std::chrono::seconds(3);

// The warm-up's own executor: the stack's completions queue here and run on the preparing thread.
class Inbox {
public:
    void post(std::function<void()> f) {
        {
            std::lock_guard l(mutex_);
            queue_.push_back(std::move(f));
        }
        cv_.notify_one();
    }
    // Runs what arrives until `done` holds; false when the deadline came first. `done` is looked
    // at again every few milliseconds too: a channel opens without telling us.
    bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
        constexpr auto kRecheck = std::chrono::milliseconds(2);
        while (!done()) {
            std::function<void()> f;
            {
                std::unique_lock l(mutex_);
                if (std::chrono::steady_clock::now() >= deadline) return false;
                if (!cv_.wait_for(l, kRecheck, [&] { return !queue_.empty(); })) continue;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            f();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

struct WarmUpSide {
    std::shared_ptr<PeerConnection> pc;
    bool remote_set = false;
    std::vector<std::pair<unsigned, std::string>> early;  // the other side's candidates before its description
    bool video_in = false;  // a packet of the other side's video arrived
    bool closed = false;
};

// A unit the stack takes for a keyframe, whatever it holds: the receiving side's track comes up on
// its first packet, and nobody decodes it.
Bytes warm_up_unit() {
    constexpr size_t kUnitBytes = 1000;
    auto au = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84});
    au->resize(kUnitBytes, 0x55);
    return au;
}

bool channels_open(const WarmUpSide& s) {
    return s.pc && s.pc->connection_state() == ConnState::Connected && s.pc->signal_channel() &&
           s.pc->signal_channel()->ready_state() == DcState::Open && s.pc->file_channel() &&
           s.pc->file_channel()->ready_state() == DcState::Open;
}

std::string_view channel_state(const std::shared_ptr<DataChannel>& dc) {
    if (!dc) return "none";
    switch (dc->ready_state()) {
        case DcState::Connecting: return "connecting";
        case DcState::Open: return "open";
        case DcState::Closing: return "closing";
        case DcState::Closed: return "closed";
        case DcState::Unspecified: break;
    }
    return "unspecified";
}

std::string state_text(const WarmUpSide& s) {
    if (!s.pc) return "no connection";
    return fmt::format("{} {} channels {}/{}", state_name(s.pc->connection_state()), state_name(s.pc->signaling_state()),
                       channel_state(s.pc->signal_channel()), channel_state(s.pc->file_channel()));
}

void add_candidate(WarmUpSide& to, std::pair<unsigned, std::string> c) {
    if (to.remote_set) (void)to.pc->add_ice_candidate(c.first, c.second);
    else to.early.push_back(std::move(c));
}

void remote_set(WarmUpSide& s) {
    s.remote_set = true;
    for (auto& c : std::exchange(s.early, {})) (void)s.pc->add_ice_candidate(c.first, c.second);
}

// Offer, answer and candidates between two connections, as a room would relay them, and a video
// unit through them once they are up; the step that failed otherwise.
std::expected<void, std::string> warm_up_connection() {
    auto inbox = std::make_shared<Inbox>();
    std::weak_ptr<Inbox> weak = inbox;
    Post post = [weak](std::function<void()> f) {
        if (auto in = weak.lock()) in->post(std::move(f));
    };
    WarmUpSide a, b;
    std::optional<std::string> failure;
    auto make = [&](WarmUpSide& self, WarmUpSide& other, const char* id) -> bool {
        PeerEvents ev;
        ev.ice_candidate = [&other](std::optional<std::pair<unsigned, std::string>> c) {
            if (c && other.pc) add_candidate(other, std::move(*c));
        };
        ev.connection_state = [&self](ConnState st) {
            if (st == ConnState::Closed) self.closed = true;
        };
        ev.rtp = [&self](RemoteTrack::Kind kind, RtpPacket, std::function<void()> release) {
            if (kind == RemoteTrack::Kind::Video) self.video_in = true;
            release();
        };
        PeerSetup setup;
        setup.peer_id = id;
        setup.loopback_only = true;  // nothing leaves the machine, and no server is asked
        auto pc = PeerConnection::create(std::move(setup), std::move(ev), post);
        if (!pc) failure = pc.error();
        else self.pc = *pc;
        return pc.has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + kWarmUpLimit;
    if (make(a, b, "warm-up-b") && make(b, a, "warm-up-a")) {
        auto fail = [&](const char* step) {
            return [&failure, step](const std::string& e) { failure = fmt::format("{}: {}", step, e); };
        };
        a.pc->create_offer(false, [&](std::expected<std::string, std::string> offer) {
            if (!offer) return fail("offer")(offer.error());
            const std::string offer_sdp = declare_video_codec(*offer);
            a.pc->set_local_description(SdpType::Offer, offer_sdp, [&, offer_sdp](std::expected<void, std::string> r) {
                if (!r) return fail("local offer")(r.error());
                b.pc->set_remote_description(SdpType::Offer, munge_sdp(offer_sdp), [&](std::expected<void, std::string> r) {
                    if (!r) return fail("remote offer")(r.error());
                    remote_set(b);
                    b.pc->create_answer([&](std::expected<std::string, std::string> answer) {
                        if (!answer) return fail("answer")(answer.error());
                        const std::string answer_sdp = declare_video_codec(*answer);
                        b.pc->set_local_description(SdpType::Answer, answer_sdp, [&, answer_sdp](std::expected<void, std::string> r) {
                            if (!r) return fail("local answer")(r.error());
                            a.pc->set_remote_description(SdpType::Answer, munge_sdp(answer_sdp),
                                                         [&](std::expected<void, std::string> r) {
                                                             if (!r) return fail("remote answer")(r.error());
                                                             remote_set(a);
                                                         });
                        });
                    });
                });
            });
        });
        const bool up = inbox->run_until([&] { return failure || (channels_open(a) && channels_open(b)); }, deadline);
        if (!up && !failure)
            failure = fmt::format("not connected in time: {} / {}", state_text(a), state_text(b));
        // Video one way sets up what a peer's first picture goes through on both sides. A unit
        // every few frames' time, as one may go before the receiving side is ready for it.
        constexpr auto kUnitEvery = std::chrono::milliseconds(20);
        const Bytes unit = warm_up_unit();
        while (!failure && !b.video_in) {
            (void)a.pc->write_sample(unit, 33'000'000);
            if (inbox->run_until([&] { return b.video_in; }, std::chrono::steady_clock::now() + kUnitEvery)) break;
            if (std::chrono::steady_clock::now() >= deadline) failure = "no video through it in time";
        }
    }
    for (auto* s : {&a, &b})
        if (s->pc) s->pc->close([] {});
    inbox->run_until([&] { return (!a.pc || a.closed) && (!b.pc || b.closed); },
                     std::chrono::steady_clock::now() + kCloseLimit);
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace

void prepare_rtc_stack() {
    impl::start_stack();
    const auto start = std::chrono::steady_clock::now();
    // What a connection builds inside the stack: the first of each loads its plug-in, and the
    // first DTLS decoder generates the process's certificate.
    for (const char* name : {"webrtcbin", "appsrc", "appsink", "rtph264pay", "rtpbin", "nicesrc", "nicesink",
                             "dtlsdec", "dtlsenc", "dtlssrtpdec", "dtlssrtpenc", "srtpdec", "srtpenc", "sctpdec",
                             "sctpenc"}) {
        GstElement* e = gst_element_factory_make(name, nullptr);
        if (!e) {
            base::log::warn(kTarget, "prepare: element {} unavailable", name);
            continue;
        }
        gst_object_unref(gst_object_ref_sink(e));
    }
    // Without it the process's first connection is the one that pays.
    auto warmed = warm_up_connection();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!warmed) base::log::info(kTarget, "prepare: loopback connection not made e={}", warmed.error());
    base::log::info(kTarget, "real-time stack prepared ms={}", ms);
}

}  // namespace mirun::rtc
