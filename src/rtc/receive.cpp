/*
 * Turns one peer's RTP video packets into Annex-B access units and asks for a keyframe when
 * packets are lost. Packets pass an optional impairment and the reorder buffer into out_, which
 * depacketize_h264 drains in order: payloads grow au_buf, losses shut the keyframe gate. A marker
 * or a changed timestamp closes a unit, which then faces the per-second cap and the gate before it
 * goes to the playout hold or straight to the channel. VideoReceiver publishes its counter changes
 * to a process-wide map guarded by a mutex. Audio admission is separate and shares just the window
 * arithmetic.
 */
#include "rtc/receive.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::rtc {

bool contains_idr(std::span<const uint8_t> b) {
    // Written as i + 3 < size, the bound also holds for buffers under three bytes, where size - 3
    // would wrap round.
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        size_t nal = 0;
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) nal = i + 3;
        else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) nal = i + 4;
        else continue;
        // After a four-byte start code at the very end, nal equals the size, so it is checked
        // before the read. The low five bits are the NAL type: 0x65 gives 5, an IDR slice.
        if (nal < b.size() && (b[nal] & 0x1F) == 5) return true;
    }
    return false;
}

namespace {
constexpr std::string_view kTarget = "mirun_rtc";
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal.begin(), nal.end());
}

// Counts the unit against the current window, then emits it or throws it away; au_buf is empty
// afterwards either way. When a unit is thrown away, the flag decides whether its damage mark goes
// too: a close by timestamp clears it, a close by marker leaves it for the next unit.
void close_unit(VideoRecvState& s, bool clear_damage_when_dropped) {
    ++s.frames_in_window;
    if (s.frames_in_window <= kMaxAccessUnitsPerSecond) {
        emit_access_unit(s);
        s.damaged = false;
        return;
    }
    s.au_buf.clear();
    // Equality makes this one warning per window, at unit 121, however many follow.
    if (s.frames_in_window == kMaxAccessUnitsPerSecond + 1)
        base::log::warn(kTarget, "受信フレームレート上限超過 → フレーム間引き（細工疑い） peer_id={}", s.peer_id);
    if (clear_damage_when_dropped) s.damaged = false;
}

}  // namespace

// Accepts single NALs (types 1 to 23), STAP-A (24) and FU-A (28). Only whole NALs reach out;
// fragments gather in fu_ across calls until their end bit, so payloads must arrive in sequence
// order.
std::optional<std::string> H264Depacketizer::push(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
    if (p.empty()) return "empty payload";
    uint8_t type = p[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        append_nal(out, p);
        return std::nullopt;
    }
    if (type == 24) {
        size_t i = 1;
        // NALs are staged first, so an aggregate that turns out truncated halfway adds nothing to
        // the unit.
        std::vector<uint8_t> staged;
        while (i < p.size()) {
            if (i + 2 > p.size()) return "STAP-A truncated size";
            size_t n = (size_t{p[i]} << 8) | p[i + 1];
            i += 2;
            if (n == 0 || i + n > p.size()) return "STAP-A truncated NAL";
            append_nal(staged, p.subspan(i, n));
            i += n;
        }
        if (staged.empty()) return "STAP-A empty";
        out.insert(out.end(), staged.begin(), staged.end());
        return std::nullopt;
    }
    if (type == 28) {
        if (p.size() < 3) return "FU-A too short";
        bool start = p[1] & 0x80, end = p[1] & 0x40;
        if (start) {
            fu_.clear();
            // The NAL header was split by the sender: its top three bits sit in the first byte,
            // its type in the second. 0x7C and 0x85 give 0x60 | 0x05 = 0x65. A new start also
            // discards an unfinished run.
            fu_.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
            in_fu_ = true;
        } else if (!in_fu_) {
            return "FU-A continuation without start";
        }
        // A run that never ends must not grow past what one unit may hold.
        if (fu_.size() + (p.size() - 2) > kMaxAccessUnitBytes) {
            reset();
            return "FU-A over the access-unit limit";
        }
        fu_.insert(fu_.end(), p.begin() + 2, p.end());
        if (end) {
            append_nal(out, fu_);
            reset();
        }
        return std::nullopt;
    }
    return fmt::format("unsupported NAL type {}", type);
}

bool send_pli(PliSender& s, std::string_view reason, Clock::time_point now) {
    // A time before the last attempt is refused as well, so the subtraction is never negative
    // here.
    if (s.last_pli && (now < *s.last_pli || now - *s.last_pli < std::chrono::milliseconds(500))) return false;
    s.last_pli = now;
    // Without a writer the attempt counts as failed, and like a failed write it has already used
    // up the interval.
    auto err = s.write ? s.write() : std::optional<std::string>("no connection");
    if (err) {
        base::log::warn(kTarget, "PLI 送信失敗 peer={} error={}", s.peer, *err);
        return false;
    }
    base::log::info(kTarget, "キーフレーム要求(PLI)を送信 peer={} reason={}", s.peer, reason);
    return true;
}

float seconds_since(Clock::time_point start, Clock::time_point now) {
    // An earlier time reads as zero elapsed, which keeps the caller's window open.
    if (now < start) return 0.0f;
    auto d = now - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

VideoRecvState::VideoRecvState(std::string peer, PliSender p, base::Channel<RemoteAccessUnit>::Sender tx,
                               Clock::time_point now)
    : peer_id(std::move(peer)), pli(std::move(p)), fps_window_start(now), au_tx(std::move(tx)) {
    au_buf.reserve(65536);
    drop_damaged = base::env::flag("MIRUN_RECV_DROP_DAMAGED");
}

VideoRecvState new_video_receive_state(std::string peer_id, PliSender pli,
                                       base::Channel<RemoteAccessUnit>::Sender au_tx, Clock::time_point now) {
    return VideoRecvState(std::move(peer_id), std::move(pli), std::move(au_tx), now);
}

// Lets units through freely until a loss sets awaiting_keyframe. From then on an undamaged unit
// with an IDR slice ends the wait; a damaged one does not, even if it holds an IDR. With
// drop_damaged off, units still flow while the wait goes on.
void emit_access_unit(VideoRecvState& s) {
    if (s.awaiting_keyframe) {
        bool deliver;
        // A three-byte start code and a NAL header take four bytes, so anything shorter cannot
        // hold an IDR.
        if (s.damaged || s.au_buf.size() < 4) {
            deliver = !s.drop_damaged;
        } else if (contains_idr(s.au_buf)) {
            s.awaiting_keyframe = false;
            base::log::info(kTarget, "キーフレーム受信 → 受信映像を復帰 peer_id={}", s.peer_id);
            deliver = true;
        } else {
            deliver = !s.drop_damaged;
        }
        if (!deliver) {
            s.au_buf.clear();
            ++s.dropped;
            return;
        }
    }
    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(s.au_buf));
    // A moved-from vector has no specified content, so it is replaced before the next unit is
    // built in it.
    s.au_buf = {};
    s.au_buf.reserve(65536);
    ++s.frames;
    if (s.playout && s.prev_ts) {
        // prev_ts is still the timestamp of the unit being closed, because depacketize_h264
        // updates it after the close.
        s.playout->hold(RemoteAccessUnit{s.peer_id, std::move(data)}, *s.prev_ts, s.unit_arrival);
        s.playout->release(s.unit_arrival, s.au_tx);
        return;
    }
    s.au_tx.send(RemoteAccessUnit{s.peer_id, std::move(data)});
}

void on_rtp_loss(VideoRecvState& s, uint64_t n, Clock::time_point now) {
    // Further losses during one wait do not count as new waits.
    if (!s.awaiting_keyframe) ++s.keyframe_waits;
    s.awaiting_keyframe = true;
    s.damaged = true;
    s.lost_packets += n;
    base::log::debug(kTarget, "RTP 欠落を確定 → キーフレーム要求 peer_id={} lost={}", s.peer_id, n);
    // Fragments from before the gap must not be joined to those after it; continuations are now
    // refused until a fresh start.
    s.depacketizer.reset();
    if (s.drop_damaged) s.au_buf.clear();
    send_pli(s.pli, "rtp-loss", now);
}

void depacketize_h264(VideoRecvState& s, std::vector<ReorderOutput>& out, Clock::time_point now) {
    for (auto& entry : out) {
        if (auto* lost = std::get_if<reorder_output::Lost>(&entry)) {
            on_rtp_loss(s, lost->count, now);
            continue;
        }
        if (std::holds_alternative<reorder_output::Discontinuity>(entry)) {
            on_rtp_loss(s, 0, now);
            continue;
        }
        const RtpPacket& p = std::get<reorder_output::Packet>(entry).packet;
        if (seconds_since(s.fps_window_start, now) >= 1.0f) {
            s.fps_window_start = now;
            s.frames_in_window = 0;
        }
        // Asks again while waiting, in case the request or the keyframe was lost; send_pli limits
        // the pace.
        if (s.awaiting_keyframe) send_pli(s.pli, "rtp-loss", now);
        s.unit_arrival = now;
        // Must come before the push, or this packet's payload would join the previous unit. It
        // covers units whose marker never came.
        if (s.prev_ts && *s.prev_ts != p.timestamp && !s.au_buf.empty()) close_unit(s, true);
        s.prev_ts = p.timestamp;
        if (auto err = s.depacketizer.push(p.payload, s.au_buf)) {
            if (base::log::enabled(base::log::Level::trace, kTarget))
                base::log::write(base::log::Level::trace, kTarget, fmt::format("depacketize e={}", *err));
        }
        // Checked before the marker, so an oversized unit is dropped even when complete. Later
        // packets with the same timestamp start filling the buffer afresh.
        if (s.au_buf.size() > kMaxAccessUnitBytes) {
            base::log::warn(kTarget, "受信AUが上限超過 → フレーム破棄（細工/欠落marker疑い） peer_id={} bytes={}",
                            s.peer_id, s.au_buf.size());
            s.au_buf.clear();
        } else if (!s.au_buf.empty() && p.marker) {
            close_unit(s, false);
        }
    }
    out.clear();
}

VideoReceiver::VideoReceiver(std::string peer_id, PliSender pli, base::Channel<RemoteAccessUnit>::Sender au_tx,
                             Clock::time_point now)
    : state_(new_video_receive_state(std::move(peer_id), std::move(pli), std::move(au_tx), now)),
      reorder_(reorder_window()) {
    if (auto c = parse_rtp_impair()) impair_.emplace(*c);
    state_.playout.emplace();
}

std::optional<Clock::time_point> VideoReceiver::deadline() const {
    const auto a = reorder_.deadline();
    // The hold may have units due before the reorder buffer gives up on a gap; the earlier time
    // wins, and nothing means no timer is needed.
    const auto b = state_.playout ? state_.playout->next_due() : std::nullopt;
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

void VideoReceiver::release(Clock::time_point now) {
    if (state_.playout) state_.playout->release(now, state_.au_tx);
}

void VideoReceiver::on_packet(RtpPacket p, Clock::time_point now) {
    if (impair_) {
        for (auto& q : impair_packet(*impair_, std::move(p))) {
            // The number is copied first, since the order in which arguments are evaluated is not
            // fixed and the packet is moved in the same call.
            uint16_t seq = q.seq;
            reorder_push(reorder_, seq, std::move(q), now, out_);
        }
    } else {
        uint16_t seq = p.seq;
        reorder_push(reorder_, seq, std::move(p), now, out_);
    }
    // Units must be assembled before release can pass them on, and report comes last to see the
    // counters these steps changed.
    depacketize_h264(state_, out_, now);
    release(now);
    report();
}

void VideoReceiver::on_lost(uint16_t seq, uint32_t count, Clock::time_point now) {
    // Impaired packets never were the stack's to lose or deliver.
    if (impair_) return;
    reorder_declare_lost(reorder_, seq, count, now, out_);
    depacketize_h264(state_, out_, now);
    release(now);
    report();
}

void VideoReceiver::expire(Clock::time_point now) {
    reorder_expire(reorder_, now, out_);
    depacketize_h264(state_, out_, now);
    release(now);
    report();
}

void VideoReceiver::back_after_silence(Clock::time_point now) {
    // Forgetting the last attempt lifts the 500 ms limit for this one request.
    state_.pli.last_pli.reset();
    send_pli(state_.pli, "stream-back", now);
}

void VideoReceiver::report() {
    // The order must match the fields of RecvCounterValues, which is filled by position below.
    uint64_t now[5] = {reorder_.lost, reorder_.reordered, reorder_.late_or_duplicate, state_.keyframe_waits,
                       state_.dropped};
    bool changed = false;
    uint64_t diff[5];
    for (int i = 0; i < 5; ++i) {
        // A counter below its published value adds zero instead of wrapping round; the baseline
        // then follows it down.
        diff[i] = now[i] > reported_[i] ? now[i] - reported_[i] : 0;
        changed |= now[i] != reported_[i];
    }
    if (!changed) return;
    add_recv_counters(state_.peer_id, {diff[0], diff[1], diff[2], diff[3], diff[4]});
    std::copy(now, now + 5, reported_);
}

namespace {
std::mutex g_counters_mutex;
// Callers hold g_counters_mutex for as long as they use the reference.
std::map<std::string, RecvCounterValues>& counters() {
    static std::map<std::string, RecvCounterValues> m;
    return m;
}
}  // namespace

void add_recv_counters(const std::string& peer_id, const RecvCounterValues& d) {
    std::lock_guard l(g_counters_mutex);
    auto& c = counters()[peer_id];
    c.lost += d.lost;
    c.reordered += d.reordered;
    c.late_or_duplicate += d.late_or_duplicate;
    c.keyframe_waits += d.keyframe_waits;
    c.dropped += d.dropped;
}

void clear_recv_counters() {
    std::lock_guard l(g_counters_mutex);
    counters().clear();
}

std::vector<std::pair<std::string, RecvCounterValues>> recv_counters_snapshot() {
    std::lock_guard l(g_counters_mutex);
    return {counters().begin(), counters().end()};
}

bool AudioRateLimiter::admit(size_t payload_bytes, Clock::time_point now) {
    // Empty payloads are refused before they can use up a place in the window.
    if (payload_bytes == 0) return false;
    if (seconds_since(window_start_, now) >= 1.0f) {
        window_start_ = now;
        in_window_ = 1;
    } else {
        ++in_window_;
        if (in_window_ > kMaxAudioPacketsPerSecond) {
            if (in_window_ == kMaxAudioPacketsPerSecond + 1)
                base::log::warn(kTarget, "受信Opusパケットレート上限超過 → 間引き（細工疑い） peer_id={}", peer_id_);
            return false;
        }
    }
    ++packets_;
    return true;
}

}  // namespace mirun::rtc
