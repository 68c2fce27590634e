/*
 * Runs one WebRTC connection on a GStreamer pipeline. Our access units go from appsrc through
 * rtph264pay into webrtcbin; the peer's media leaves webrtcbin's pads into appsinks. Stack signals
 * and promise replies arrive on stack threads and are turned into closures for the caller's Post,
 * so the event functions run where Post runs them. State touched by several threads is atomic or
 * has its own small mutex. The statistics call also attaches the RTCP and resend hooks, so it has
 * to be made regularly. close() stops the pipeline on another thread; the destructor disconnects
 * handlers and drops the references.
 */
#include "rtc/peer_connection.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "rtc/impl/stack_start.hpp"
#include "rtc/rate_control.hpp"
#include "rtc/receive.hpp"
#include "rtc/receiver_estimate.hpp"
#include "rtc/resend_gate.hpp"
#include "rtc/rtc.hpp"
#include "rtc/sctp_streams.hpp"
#include "rtc/sdp.hpp"
#include "rtc/status_text.hpp"

namespace mirun::rtc {
namespace {
constexpr std::string_view kTarget = "mirun_rtc";
// Credits per media kind: this many received packets may be handed over and not yet released
// before the streaming thread has to wait.
constexpr ptrdiff_t kPacketChannel = 512;
// Video waiting in one connection's source: one second at 60 fps, or a handful of large
// keyframes. A connection that falls this far behind drops pictures up to the next keyframe
// instead of queueing them without end.
constexpr guint64 kMaxQueuedVideoUnits = 60;
// Serves twice: as the source's own limit and as the limit write_sample() tests before it pushes.
constexpr guint64 kMaxQueuedVideoBytes = 8 * 1024 * 1024;
// Until a round trip is measured: one retransmission across a home connection.
constexpr guint kInitialRetransmissionWaitMs = 300;
// A REMB is a payload-specific feedback message (RTCP type 206) of the application-layer kind.
constexpr guint kRtcpPsfb = 206;
constexpr guint kPsfbApplicationLayer = 15;
// Longer than any pause between pictures of a running stream.
constexpr auto kVideoSilence = std::chrono::milliseconds(1000);

// Escapes all but the unreserved URI characters, so that user names and passwords can stand in a
// TURN URI whose separators are ':' and '@'. "a:b" becomes "a%3Ab".
std::string pct_encode(const std::string& s) {
    std::string out;
    // Read as unsigned: a UTF-8 byte above 127 would be negative as a plain char, which
    // std::isalnum does not accept.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Profile and level stay out of the stack's caps: as caps they would bind the payloader to the
// one level the fmtp names and refuse larger pictures. declare_video_codec writes the fmtp line.
std::string caps_video(int payload_type) {
    // Packetization mode 1 allows a picture to be split over several packets. The rtcp-fb entries
    // offer the feedback this class relies on: REMB for the rate, NACK for lost packets, PLI and
    // FIR for keyframes.
    return fmt::format(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},"
        "packetization-mode=(string)1,"
        "rtcp-fb-goog-remb=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true,"
        "rtcp-fb-nack-pli=(boolean)true",
        payload_type);
}

std::string caps_audio() {
    // The RTP mapping of Opus fixes a 48 kHz clock and two channels, whatever is really coded.
    return fmt::format(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload={},encoding-params=(string)2,"
        "minptime=(string)10,useinbandfec=(string)1",
        kOpusPayloadType);
}

// Gives the reason a promise failed, or nullopt when it was answered without error. A null promise
// is what PromiseCtx passes when the stack dropped the request.
std::optional<std::string> reply_error(GstPromise* p) {
    if (!p) return "interrupted";
    // The change function runs once the promise has left the pending state: this does not block.
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return "no reply from the stack";
    // The reply belongs to the promise and may be null on success, when the stack has nothing to
    // tell.
    const GstStructure* r = gst_promise_get_reply(p);
    if (r && gst_structure_has_field(r, "error")) {
        // gst_structure_get hands out a copy of the error, which is freed here once its text has
        // been taken.
        GError* e = nullptr;
        gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
        std::string msg = e ? e->message : "error";
        if (e) g_error_free(e);
        return msg;
    }
    return std::nullopt;
}

// Reads a description property of webrtcbin as SDP text; nullopt while that description has not
// been set. The property getter returns a copy, so it is freed here.
std::optional<std::string> description_text(GstElement* wb, const char* prop) {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(wb, prop, &d, nullptr);
    if (!d) return std::nullopt;
    gchar* t = gst_sdp_message_as_text(d->sdp);
    std::string s = t ? t : "";
    g_free(t);
    gst_webrtc_session_description_free(d);
    return s;
}

// Owns the one reference that create-data-channel handed to make_channel() and drops it in the
// destructor. The state is asked of the stack on each call, not cached, so it can be read from
// other threads than the one that changed it.
class GstDataChannel final : public DataChannel {
public:
    explicit GstDataChannel(GstWebRTCDataChannel* c) : c_(c) {}
    ~GstDataChannel() override { g_object_unref(c_); }
    DcState ready_state() const override {
        GstWebRTCDataChannelState s;
        g_object_get(c_, "ready-state", &s, nullptr);
        switch (s) {
            case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DcState::Connecting;
            case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DcState::Open;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DcState::Closing;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DcState::Closed;
            default: return DcState::Unspecified;
        }
    }
    // The text is passed as a C string and so ends at its first NUL. The error's text is dropped;
    // the caller learns just success or failure.
    bool send_text(const std::string& text) override {
        GError* e = nullptr;
        bool ok = gst_webrtc_data_channel_send_string_full(c_, text.c_str(), &e);
        if (e) g_error_free(e);
        return ok;
    }
    bool send_binary(std::span<const uint8_t> data) override {
        GError* e = nullptr;
        // g_bytes_new copies, so the caller's span may go as soon as this returns. The stack takes
        // its own reference if it needs one, which is why ours is dropped after the call.
        GBytes* b = g_bytes_new(data.data(), data.size());
        bool ok = gst_webrtc_data_channel_send_data_full(c_, b, &e);
        g_bytes_unref(b);
        if (e) g_error_free(e);
        return ok;
    }
    uint64_t buffered_amount() const override {
        guint64 n = 0;
        g_object_get(c_, "buffered-amount", &n, nullptr);
        return n;
    }
    GstWebRTCDataChannel* raw() const { return c_; }

private:
    GstWebRTCDataChannel* c_;
};

// Promise completion: runs on a stack thread, copies what it needs and posts.
// A promise dropped by the stack without a reply still completes, with a null promise.
struct PromiseCtx {
    Post post;
    std::function<void(GstPromise*)> on_reply;
    // Makes the completion run once: set by the first change of the promise, and read by the
    // destructor, which completes the request itself if no change came.
    bool fired = false;
    ~PromiseCtx() {
        if (!fired) on_reply(nullptr);
    }
};

// Called by GStreamer when the promise leaves the pending state. A later change, such as an expiry
// after the reply, is ignored.
void promise_changed(GstPromise* p, gpointer ud) {
    auto* ctx = static_cast<PromiseCtx*>(ud);
    if (ctx->fired) return;
    ctx->fired = true;
    ctx->on_reply(p);
}

// The context belongs to the promise and is deleted with it. Callers drop their own reference
// right after emitting the signal; the stack's reference then keeps both alive until the request
// is settled.
GstPromise* make_promise(Post post, std::function<void(GstPromise*)> on_reply) {
    auto* ctx = new PromiseCtx{std::move(post), std::move(on_reply)};
    return gst_promise_new_with_change_func(promise_changed, ctx, [](gpointer d) { delete static_cast<PromiseCtx*>(d); });
}

// Has to be owned by a shared_ptr: close() takes shared_from_this() to outlive its own shutdown,
// and replies and packets use weak references to find out whether the connection still exists.
// Signal handlers and probes get a raw pointer instead, so the destructor has to detach them.
class GstPeer final : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
public:
    // The event functions sit in a shared constant record, so a closure already posted can still
    // call them after this object is gone.
    GstPeer(PeerSetup setup, PeerEvents events, Post post)
        : setup_(std::move(setup)), events_(std::make_shared<const PeerEvents>(std::move(events))), post_(std::move(post)),
          credits_(kPacketChannel), audio_credits_(kPacketChannel) {}

    // Detaches first, stops second, releases last. Probes and signal handlers carry a raw pointer
    // to this object, so they go before its members do. Setting the pipeline to NULL waits for the
    // streaming threads, after which nobody uses the referenced pads, session and elements and
    // they can be released. Each pointer is tested because build() may have stopped halfway.
    ~GstPeer() override {
        closing_ = true;
        if (arrivals_pad_) {
            gst_pad_remove_probe(arrivals_pad_, arrivals_probe_);
            gst_object_unref(arrivals_pad_);
        }
        if (resend_pad_) {
            gst_pad_remove_probe(resend_pad_, resend_probe_);
            gst_object_unref(resend_pad_);
        }
        // A streaming thread may be waiting for a credit in on_sample(); without this the state
        // change below would have to wait until it woke by itself.
        release_waiters();
        for (auto* dc : {signal_dc_.get(), file_dc_.get()})
            if (dc) g_signal_handlers_disconnect_by_data(dc->raw(), this);
        if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
        if (rtp_session_) g_signal_handlers_disconnect_by_data(rtp_session_, this);
        if (rtpbin_) g_signal_handlers_disconnect_by_data(rtpbin_, this);
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
        if (video_sink_pad_) gst_object_unref(video_sink_pad_);
        if (video_trans_) gst_object_unref(video_trans_);
        if (rtp_session_) g_object_unref(rtp_session_);
        if (rtpbin_) gst_object_unref(rtpbin_);
        for (auto& [ssrc, jb] : jitterbuffers_) gst_object_unref(jb);
        for (auto& [channel, bins] : foreign_bins_)
            for (auto* b : bins) gst_object_unref(b);
    }

    // Builds and starts the pipeline; nullopt means success, a text names the step that failed.
    // Nothing is undone on failure: create() drops the object and the destructor releases what
    // exists so far.
    std::optional<std::string> build() {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        appsrc_ = gst_element_factory_make("appsrc", nullptr);
        pay_ = gst_element_factory_make("rtph264pay", nullptr);
        if (!webrtc_ || !appsrc_ || !pay_) return "missing GStreamer elements (webrtcbin, appsrc, rtph264pay)";
        GstBus* bus = gst_element_get_bus(pipeline_);
        // The handler runs on the thread that posts the message and drops each one, as no main
        // loop reads this bus and kept messages would pile up.
        gst_bus_set_sync_handler(bus, bus_message, this, nullptr);
        gst_object_unref(bus);

        // The latency is how long the jitter buffer waits for a missing packet's retransmission;
        // packets in order pass at once.
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                     kInitialRetransmissionWaitMs, nullptr);
        if (setup_.stun_uri) g_object_set(webrtc_, "stun-server", setup_.stun_uri->c_str(), nullptr);
        // A server the stack refuses is logged and left out; the connection is still built with
        // the others.
        for (const auto& t : setup_.turn_uris) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", t.c_str(), &ok);
            if (!ok) base::log::warn(kTarget, "TURN server refused by the stack peer_id={}", setup_.peer_id);
        }
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            // Adding one address by hand limits the ICE agent to it, so the connection stays
            // within this machine.
            if (setup_.loopback_only) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
            }
            // Keep-alives that expect an answer: without them a path that dies after connecting is
            // never reported as failed, and nothing would repair it.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
                GObject* agent = nullptr;
                g_object_get(ice, "agent", &agent, nullptr);
                if (agent) {
                    // Asked for first because a libnice without this property would answer the
                    // setter with a GLib warning. The agent itself is looked up in the same way
                    // above.
                    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
                        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
                    // Nothing here asks the user's router to open ports: ICE finds its way without.
                    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                        g_object_set(agent, "upnp", FALSE, nullptr);
                    g_object_unref(agent);
                }
            }
            gst_object_unref(ice);
        }

        // One buffer is one whole access unit with start codes, which is what write_sample()
        // pushes.
        GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        // The source is live and stamps each buffer with the pipeline's clock as it is pushed, so
        // write_sample() sets a duration but no timestamp.
        g_object_set(appsrc_, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps,
                     "max-bytes", kMaxQueuedVideoBytes, nullptr);
        gst_caps_unref(src_caps);
        // With a config-interval of 0 the payloader does not repeat SPS and PPS by itself, so a
        // keyframe has to bring its own. Aggregate mode 1 joins small units into a packet without
        // holding them back for later ones.
        g_object_set(pay_, "pt", static_cast<guint>(video_pt_), "config-interval", 0, "aggregate-mode", 1, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), appsrc_, pay_, webrtc_, nullptr);
        if (!gst_element_link(appsrc_, pay_)) return "cannot link the video source";

        GstPad* src_pad = gst_element_get_static_pad(appsrc_, "src");
        // Keyframe requests from the stack travel upstream through this pad. The probe catches
        // them here, before they reach the source.
        gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, keyframe_probe, this, nullptr);
        gst_object_unref(src_pad);

        // Video first, then audio: the section order of every offer.
        GstCaps* vcaps = gst_caps_from_string(caps_video(video_pt_).c_str());
        GstPadTemplate* tmpl = gst_element_get_pad_template(webrtc_, "sink_%u");
        // Requesting the pad with caps makes webrtcbin create the matching transceiver. As the
        // first request it takes the first media section.
        GstPad* sink = gst_element_request_pad(webrtc_, tmpl, nullptr, vcaps);
        GstPad* pay_src = gst_element_get_static_pad(pay_, "src");
        bool linked = sink && gst_pad_link(pay_src, sink) == GST_PAD_LINK_OK;
        gst_object_unref(pay_src);
        // The property returns a reference of its own, kept in video_trans_ because
        // use_video_payload_type() changes the transceiver later. The pad's reference is not
        // needed once it is linked.
        if (sink) {
            g_object_get(sink, "transceiver", &video_trans_, nullptr);
            // do-nack negotiates RTX, keeps what we sent for resending, answers the peer's NACKs
            // and sends NACKs for our own gaps.
            if (video_trans_)
                g_object_set(video_trans_, "codec-preferences", vcaps, "direction",
                             GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "do-nack", TRUE, nullptr);
            gst_object_unref(sink);
        }
        gst_caps_unref(vcaps);
        if (!linked) return "cannot add the video track";
        GstCaps* acaps = gst_caps_from_string(caps_audio().c_str());
        GstWebRTCRTPTransceiver* atr = nullptr;
        // Just the transceiver is made, no source is linked to it here: the section lets the
        // peer's audio come in.
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, acaps, &atr);
        gst_caps_unref(acaps);
        if (!atr) return "cannot add the audio track";
        gst_object_unref(atr);

        // All handlers are in place before the pipeline starts, so no early signal is missed. Each
        // one gets a raw pointer to this object.
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), this);
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), this);
        g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_conn_state), this);
        g_signal_connect(webrtc_, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
        g_signal_connect(webrtc_, "prepare-data-channel", G_CALLBACK(on_prepare_channel), this);
        g_signal_connect(webrtc_, "element-added", G_CALLBACK(on_element_added), this);
        g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_foreign_channel), this);
        // Connected to run after webrtcbin's own handler, so that on_new_jitterbuffer() has the
        // last word on the buffer's settings. The reference from the lookup is kept until the
        // destructor has disconnected the handler.
        if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
            g_signal_connect_after(rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), this);
            rtpbin_ = rtpbin;
        }

        // Just FAILURE counts as an error; a live pipeline normally answers with ASYNC or
        // NO_PREROLL.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return "the pipeline does not start";

        // Both sides create these channels with the same fixed ids 0 and 1, so no opening message
        // crosses the connection. kChannelStreams depends on these ids: a third channel needs a
        // higher bound there.
        signal_dc_ = make_channel("mirun-signal", 0, true);
        file_dc_ = make_channel("mirun-file", 1, false);
        if (!signal_dc_ || !file_dc_) return "cannot create the data channels";
        return std::nullopt;
    }

    void create_offer(bool ice_restart, Done<std::string> done) override {
        // The options are freed by run_create(); null asks for an ordinary offer that keeps the
        // present ICE credentials.
        GstStructure* opts = ice_restart ? gst_structure_new("options", "ice-restart", G_TYPE_BOOLEAN, TRUE, nullptr) : nullptr;
        run_create("create-offer", "offer", opts, std::move(done));
    }
    std::optional<uint64_t> rtcp_received() const override { return rtcp_received_.load(); }
    void create_answer(Done<std::string> done) override { run_create("create-answer", "answer", nullptr, std::move(done)); }

    void set_local_description(SdpType t, const std::string& sdp, Done<void> done) override {
        run_set("set-local-description", t, sdp, std::move(done));
    }
    void set_remote_description(SdpType t, const std::string& sdp, Done<void> done) override {
        run_set("set-remote-description", t, sdp, std::move(done));
    }
    std::optional<std::string> local_description() const override { return description_text(webrtc_, "local-description"); }
    std::optional<std::string> remote_description() const override {
        return description_text(webrtc_, "remote-description");
    }

    // Success means that the candidate was handed to the stack; the signal gives no result back.
    // The empty marker is accepted even on a closing connection, since it asks for nothing.
    std::expected<void, std::string> add_ice_candidate(unsigned mline, const std::string& candidate) override {
        if (candidate.empty()) return {};  // end-of-candidates marker: nothing to add
        if (closing_) return std::unexpected("connection closed");
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
        return {};
    }

    ConnState connection_state() const override {
        // closed_ turns true when the pipeline has stopped, so between close() and that moment the
        // stack's own state is still reported.
        if (closed_) return ConnState::Closed;
        GstWebRTCPeerConnectionState s;
        g_object_get(webrtc_, "connection-state", &s, nullptr);
        return map_state(s);
    }
    SigState signaling_state() const override {
        if (closed_) return SigState::Closed;
        GstWebRTCSignalingState s;
        g_object_get(webrtc_, "signaling-state", &s, nullptr);
        switch (s) {
            case GST_WEBRTC_SIGNALING_STATE_STABLE: return SigState::Stable;
            case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SigState::Closed;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SigState::HaveLocalOffer;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SigState::HaveRemoteOffer;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SigState::HaveLocalPranswer;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SigState::HaveRemotePranswer;
        }
        // Reached by a value the switch does not name. Without a default branch, the compiler can
        // point out an enumerator that was forgotten.
        return SigState::Unspecified;
    }
    std::shared_ptr<DataChannel> signal_channel() const override { return signal_dc_; }
    std::shared_ptr<DataChannel> file_channel() const override { return file_dc_; }

    // Queues one access unit for sending, or drops it and returns the reason. The tests come in a
    // fixed order: connection closing, waiting for a keyframe, room in the source. An error is
    // therefore often just a skipped picture and not a broken connection.
    std::expected<void, std::string> write_sample(const Bytes& au, uint64_t duration_ns) override {
        if (closing_) return std::unexpected("connection closed");
        const bool idr = contains_idr(*au);
        if (skip_to_keyframe_ && !idr) {
            // The exchange lets one refused unit ask and keeps the following ones quiet. The
            // full-queue branch sets the same flag, because it asks through keyframe_request
            // instead.
            if (!first_keyframe_asked_.exchange(true)) {
                base::log::debug(kTarget, "new connection: video starts at the next keyframe peer_id={}", setup_.peer_id);
                emit([](const PeerEvents& e) {
                    if (e.first_keyframe_needed) e.first_keyframe_needed();
                });
            }
            return std::unexpected("waiting for a keyframe");
        }
        // Either limit is enough: 60 small pictures, or one 8 MiB backlog made of a few large
        // keyframes.
        const guint64 queued = gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_));
        const guint64 queued_bytes = gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_));
        if (queued >= kMaxQueuedVideoUnits || queued_bytes >= kMaxQueuedVideoBytes) {
            // The connection takes less than we make: what is queued goes out first, the rest up to
            // a keyframe is dropped, and that keyframe is asked of our encoder.
            const bool was_skipping = skip_to_keyframe_.exchange(true);
            first_keyframe_asked_ = true;  // this wait asks below
            if (!was_skipping)
                base::log::warn(kTarget, "video send queue full, dropping to the next keyframe peer_id={} queued={} bytes={}",
                                setup_.peer_id, queued, queued_bytes);
            // Asked again when the keyframe itself found no room.
            if (!was_skipping || idr)
                emit([](const PeerEvents& e) {
                    if (e.keyframe_request) e.keyframe_request();
                });
            return std::unexpected("send queue full");
        }
        // Cleared just for a unit that has room. A keyframe arriving at a full queue leaves the
        // flag set, so the pictures that depend on it are dropped as well.
        skip_to_keyframe_ = false;
        // The buffer wraps the caller's bytes without copying. This extra shared pointer keeps
        // them alive until GStreamer frees the memory, and the read-only flag makes an element
        // that wants to write take a copy, as other holders may share the data. The const_cast
        // serves the function's signature.
        auto* keep = new Bytes(au);
        GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(au->data()),
                                                     au->size(), 0, au->size(), keep,
                                                     [](gpointer d) { delete static_cast<Bytes*>(d); });
        GST_BUFFER_DURATION(buf) = duration_ns;
        // The push takes over the buffer whether it succeeds or not, so it is not released here.
        GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
        if (r != GST_FLOW_OK) return std::unexpected(fmt::format("push {}", gst_flow_get_name(r)));
        return {};
    }

    // Asks the peer for a keyframe; an error if none of its video has arrived yet.
    std::expected<void, std::string> send_pli() override {
        GstPad* pad = nullptr;
        {
            // Takes its own reference under the lock, because on_pad_added() may replace the pad
            // at any moment. The event is pushed after the lock is released, as that call runs
            // stack code.
            std::lock_guard l(pad_mutex_);
            if (video_sink_pad_) pad = GST_PAD(gst_object_ref(video_sink_pad_));
        }
        if (!pad) return std::unexpected("no remote video track");
        // Sent from the sink's pad, the event travels back upstream into webrtcbin, which turns it
        // into RTCP feedback to the peer.
        bool ok = gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
        gst_object_unref(pad);
        if (!ok) return std::unexpected("the stack refused the keyframe request");
        return {};
    }

    // Switches our video to the payload type the peer uses; true if that number is in force
    // afterwards. Payloader and transceiver have to change together, or packets would carry a
    // number the description does not name.
    bool use_video_payload_type(int payload_type) override {
        if (payload_type == video_pt_) return true;
        GstPad* src = gst_element_get_static_pad(pay_, "src");
        // Caps on the payloader's output mean that it has begun to send with the old number; from
        // then on a different one is refused.
        const bool flowing = gst_pad_has_current_caps(src);
        gst_object_unref(src);
        if (flowing || !video_trans_) return false;
        video_pt_ = payload_type;
        GstCaps* caps = gst_caps_from_string(caps_video(payload_type).c_str());
        g_object_set(video_trans_, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        g_object_set(pay_, "pt", static_cast<guint>(payload_type), nullptr);
        return true;
    }

    // Collects the link's figures and does regular upkeep on the way. The RTCP hooks and the
    // resend probe can be attached just after negotiation, so each call tries again until they
    // exist. The calls also send an early estimate when it has changed. The answer comes later
    // through Post.
    void video_stats(Done<VideoLinkStats> done) override {
        if (closing_) {
            post_([done] { done(std::unexpected("connection closed")); });
            return;
        }
        watch_feedback();
        watch_resend_requests();
        tell_estimate_early();
        GstStructure* pay_stats = nullptr;
        g_object_get(pay_, "stats", &pay_stats, nullptr);
        guint ssrc = 0, seqnum = 0;
        // Publishes our video stream's number to the RTCP handlers, which skip reports until it is
        // known.
        if (pay_stats && gst_structure_get_uint(pay_stats, "ssrc", &ssrc)) media_ssrc_ = ssrc;
        // The payloader's sequence number counts what went out as video, retransmissions aside.
        if (pay_stats && gst_structure_get_uint(pay_stats, "seqnum", &seqnum)) {
            // The difference is taken in 16 bits, so a wrap is counted correctly: from 65530 to 4
            // gives 10. The first reading just sets the base. Two calls must lie less than 65536
            // packets apart.
            if (last_seqnum_) media_packets_ += static_cast<uint16_t>(seqnum - *last_seqnum_);
            last_seqnum_ = static_cast<uint16_t>(seqnum);
        }
        const uint64_t media_packets = media_packets_;
        if (pay_stats) gst_structure_free(pay_stats);
        // A weak reference, so that a pending request does not keep the connection alive; a reply
        // after its end is answered with an error.
        auto self = weak_from_this();
        GstPromise* p = make_promise(post_, [post = post_, done = std::move(done), self, media_packets](GstPromise* pr) {
            auto err = reply_error(pr);
            std::expected<VideoLinkStats, std::string> result;
            auto peer = self.lock();
            if (err) result = std::unexpected(*err);
            else if (!peer) result = std::unexpected("connection closed");
            else {
                // Reads on the stack's thread while the promise still holds the reply; what is
                // posted afterwards is a copy.
                auto v = peer->read_video_stats(gst_promise_get_reply(pr));
                // Taken when the request was made, not when the reply came, because media_packets_
                // belongs to the calling thread.
                v.media_packets_sent = media_packets;
                result = v;
            }
            post([done, result] { done(result); });
        });
        g_signal_emit_by_name(webrtc_, "get-stats", nullptr, p);
        gst_promise_unref(p);
    }

    void set_resend_limits(uint64_t bps, std::chrono::milliseconds round_trip) override {
        // The probe on the retransmission element asks the gate from a stack thread, under the
        // same lock. Both values change together.
        std::lock_guard l(resend_mutex_);
        resend_gate_.set_budget(bps);
        resend_gate_.set_round_trip(round_trip);
    }

    // Sets how long a gap is held open for a resend. The range is 0 to 2000 ms, so a wait of 5000
    // becomes 2000. An unchanged value is not passed on.
    void set_retransmission_wait(std::chrono::milliseconds wait) override {
        const auto ms = static_cast<guint>(std::clamp<int64_t>(wait.count(), 0, 2000));
        if (closing_ || ms == retransmission_wait_ms_) return;
        retransmission_wait_ms_ = ms;
        g_object_set(webrtc_, "latency", ms, nullptr);
    }

    // The first call shuts the connection down; a later one just has its callback posted, without
    // waiting for the first to finish. The order is: wake the waiting threads, close the channels,
    // then stop the pipeline on another thread and report Closed.
    void close(std::function<void()> done) override {
        if (closing_.exchange(true)) {
            if (done) post_(std::move(done));
            return;
        }
        release_waiters();
        struct Ctx {
            std::shared_ptr<GstPeer> self;
            std::function<void()> done;
        };
        // Stopping the pipeline alone sends the other side nothing: it would hold on to us until its
        // path timed out. Closed channels reach it at once.
        const bool announce = connection_state() == ConnState::Connected;
        // Just open channels of a connected peer are closed this way: otherwise nobody would
        // answer, and wait_channels_closed() would spend its whole time limit.
        for (auto* dc : {signal_dc_.get(), file_dc_.get()})
            if (announce && dc && dc->ready_state() == DcState::Open) gst_webrtc_data_channel_close(dc->raw());
        // The strong reference keeps this object alive until the shutdown has run, even if the
        // caller drops its own right after close().
        auto* ctx = new Ctx{shared_from_this(), std::move(done)};
        // Stopping the pipeline waits for its streaming threads, so never on the executor.
        gst_element_call_async(
            pipeline_,
            [](GstElement* e, gpointer ud) {
                auto* c = static_cast<Ctx*>(ud);
                // The pipeline still has to run here, as it is what carries the channels' closing
                // to the peer. Stopping it comes next, and closed_ is set last so that states
                // reported in between come from the stack.
                c->self->wait_channels_closed();
                gst_element_set_state(e, GST_STATE_NULL);
                c->self->closed_ = true;
                // Posted directly, because emit() is silent once closed_ is set. The caller's
                // callback runs before the Closed event.
                auto events = c->self->events_;
                // The connection lives until its Closed handler has compared it with the record.
                c->self->post_([done = std::move(c->done), events, self = c->self] {
                    if (done) done();
                    if (events->connection_state) events->connection_state(ConnState::Closed);
                });
            },
            ctx, [](gpointer ud) { delete static_cast<Ctx*>(ud); });
    }

private:
    // Called on the stack's thread with the reply of get-stats.
    VideoLinkStats read_video_stats(const GstStructure* reply) const {
        VideoLinkStats v;
        // Adds one entry of the reply to the totals. Entries that are not of kind video, such as
        // audio, transport and candidates, are skipped.
        auto each = [&](const GstStructure* st) {
            GstWebRTCStatsType type{};
            if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return;
            const char* kind = gst_structure_get_string(st, "kind");
            if (!kind || std::string_view(kind) != "video") return;
            guint64 u64 = 0;
            guint u = 0;
            gint64 i64 = 0;
            switch (type) {
                // Seen from our sending side: NACK and PLI counts of an outbound stream are
                // requests the peer sent us. For the inbound stream below, they are the ones we
                // sent.
                case GST_WEBRTC_STATS_OUTBOUND_RTP:
                    if (gst_structure_get_uint64(st, "bytes-sent", &u64)) v.bytes_sent += u64;
                    if (gst_structure_get_uint64(st, "packets-sent", &u64)) v.packets_sent += u64;
                    if (gst_structure_get_uint(st, "nack-count", &u)) v.nack_received += u;
                    if (gst_structure_get_uint(st, "pli-count", &u)) v.pli_received += u;
                    // FIR asks for a keyframe just as PLI does, so both go into one figure.
                    if (gst_structure_get_uint(st, "fir-count", &u)) v.pli_received += u;
                    break;
                case GST_WEBRTC_STATS_INBOUND_RTP:
                    if (gst_structure_get_uint64(st, "packets-received", &u64)) v.packets_received += u64;
                    if (gst_structure_get_int64(st, "packets-lost", &i64)) v.packets_lost += i64;
                    if (gst_structure_get_uint(st, "nack-count", &u)) v.nack_sent += u;
                    if (gst_structure_get_uint(st, "pli-count", &u)) v.pli_sent += u;
                    if (gst_structure_get_uint(st, "fir-count", &u)) v.pli_sent += u;
                    break;
                default: break;
            }
        };
        if (reply) {
            const int n = gst_structure_n_fields(reply);
            // The reply is a structure whose fields are structures themselves, one for each
            // statistic; fields of another type are passed over.
            for (int i = 0; i < n; ++i) {
                const GValue* val = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
                if (val && GST_VALUE_HOLDS_STRUCTURE(val)) each(gst_value_get_structure(val));
            }
        }
        // The stack counts what its retransmission elements sent and restored.
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* el = GST_ELEMENT(g_value_get_object(&item));
            // Found by factory name, as these elements are made inside webrtcbin and their
            // instance names are not ours to choose.
            GstElementFactory* f = gst_element_get_factory(el);
            const char* name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
            guint n = 0;
            if (std::string_view(name) == "rtprtxsend") {
                g_object_get(el, "num-rtx-packets", &n, nullptr);
                v.rtx_sent += n;
            } else if (std::string_view(name) == "rtprtxreceive") {
                g_object_get(el, "num-rtx-assoc-packets", &n, nullptr);
                v.rtx_received += n;
            }
            // Drops the element's reference held by the iterator value, so that the value can be
            // reused for the next step.
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        // 0 stands for "no REMB received yet" and leaves the field as it was.
        if (const auto remb = remb_bps_.load(); remb > 0) v.remb_bps = remb;
        {
            // on_receiving_rtcp() replaces the report on a stack thread; the lock keeps the four
            // values from one and the same report.
            std::lock_guard l(report_mutex_);
            if (report_) {
                v.remote_fraction_lost = report_->fraction_lost;
                v.remote_packets_lost = report_->packets_lost;
                v.round_trip_ms = report_->round_trip_ms;
                v.reports_received = report_->count;
            }
        }
        v.rtcp_received = rtcp_received_.load();
        return v;
    }

    // The peer's receiver estimates arrive as RTCP feedback on the bundle's one session, which
    // exists once the first description is applied.
    void watch_feedback() {
        // The session is hooked up once. While it does not exist yet the function returns, and the
        // next statistics call tries again.
        if (rtp_session_) return;
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
        if (!rtpbin) return;
        GObject* session = nullptr;
        // Everything is bundled, so the one session has number 0. The signal returns a reference,
        // which rtp_session_ holds until the destructor.
        g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
        gst_object_unref(rtpbin);
        if (!session) return;
        rtp_session_ = session;
        g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(on_feedback), this);
        g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), this);
        g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(on_sending_rtcp), this);
        if (GstElement* bin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
            // The pad where incoming RTP enters the session. Packets may come one by one or in
            // lists, so the probe asks for both.
            arrivals_pad_ = gst_element_get_static_pad(bin, "recv_rtp_sink_0");
            if (arrivals_pad_)
                arrivals_probe_ = gst_pad_add_probe(arrivals_pad_,
                                                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                                    arrival_probe, this, nullptr);
            gst_object_unref(bin);
        }
        // Reports come at most every minimum interval (5 s unless told) and as the bandwidth given
        // to them allows (5 % of 64 kbit/s unless told): too late for the rate to follow. Requests
        // for lost packets wait for the same turn once the one early compound allowed between
        // reports is spent, so on a line losing a few percent they came too late for the resend
        // to arrive in time. With these a compound may go every tenth of a second (under 1 % of
        // a 2 Mbit/s path).
        g_object_set(session, "rtcp-min-interval", static_cast<guint64>(GST_SECOND / 10), "rtcp-rs-bandwidth", 64000,
                     "rtcp-rr-bandwidth", 64000, nullptr);
    }

    // The peer's retransmission requests reach the element that keeps what we sent as events
    // going upstream into it; it exists once RTX is negotiated.
    void watch_resend_requests() {
        // Once found, the pad is kept and the search is not repeated.
        if (resend_pad_) return;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
        GValue item = G_VALUE_INIT;
        while (!resend_pad_ && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* el = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* f = gst_element_get_factory(el);
            // Upstream events enter an element through its source pad, so the probe there sees a
            // request before the element acts on it.
            if (f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "rtprtxsend")
                resend_pad_ = gst_element_get_static_pad(el, "src");
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        if (resend_pad_)
            resend_probe_ = gst_pad_add_probe(resend_pad_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, resend_request_probe, this,
                                              nullptr);
    }

    // Lets a resend request through or drops it, as the gate decides from the budget and the round
    // trip set by set_resend_limits(). A dropped request does not reach the element, so nothing is
    // sent for it. Other events pass untouched.
    static GstPadProbeReturn resend_request_probe(GstPad*, GstPadProbeInfo* info, gpointer ud) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
        const GstStructure* st = gst_event_get_structure(ev);
        guint seq = 0;
        if (!st || !gst_structure_has_name(st, "GstRTPRetransmissionRequest") ||
            !gst_structure_get_uint(st, "seqnum", &seq))
            return GST_PAD_PROBE_OK;
        auto* self = static_cast<GstPeer*>(ud);
        std::lock_guard l(self->resend_mutex_);
        return self->resend_gate_.admit(static_cast<uint16_t>(seq), std::chrono::steady_clock::now())
                   ? GST_PAD_PROBE_OK
                   : GST_PAD_PROBE_DROP;
    }

    // The peer's video as it arrives, before the jitter buffer holds anything back: a stream back
    // after a silence is news at once.
    static GstPadProbeReturn arrival_probe(GstPad*, GstPadProbeInfo* info, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        // Stays 0 until on_pad_added() has named the peer's video stream; up to then packets pass
        // uncounted.
        const guint32 video = self->remote_video_ssrc_seen_.load();
        if (!video) return GST_PAD_PROBE_OK;
        bool seen = false;
        // One time for the whole buffer list, as its packets reached this pad together.
        const auto at = ReceiverEstimate::Clock::now();
        auto one = [&](GstBuffer* buf) {
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (!buf || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
            // Audio and retransmissions share this pad under stream numbers of their own and do
            // not feed the estimate.
            if (gst_rtp_buffer_get_ssrc(&rtp) == video) {
                seen = true;
                // Locked for each packet, because the RTCP sender and the statistics call read the
                // estimate from other threads. The size counted is the whole RTP packet with its
                // header.
                std::lock_guard l(self->estimate_mutex_);
                self->receiver_estimate_.on_packet(gst_rtp_buffer_get_timestamp(&rtp), gst_buffer_get_size(buf), at);
            }
            gst_rtp_buffer_unmap(&rtp);
        };
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0, n = list ? gst_buffer_list_length(list) : 0; i < n; ++i) one(gst_buffer_list_get(list, i));
        } else {
            one(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        if (!seen) return GST_PAD_PROBE_OK;
        const auto now = std::chrono::steady_clock::now();
        // The exchange yields the previous arrival, with 0 for none. A gap of 1200 ms is over the
        // 1000 ms limit and is reported, one of 900 ms is not, and the first packet ever is not a
        // return.
        const auto last = self->last_video_at_.exchange(now.time_since_epoch().count());
        if (last != 0 && now.time_since_epoch().count() - last > std::chrono::steady_clock::duration(kVideoSilence).count())
            self->emit([](const PeerEvents& e) {
                if (e.video_back) e.video_back();
            });
        return GST_PAD_PROBE_OK;
    }

    // The stack keeps only the last report block a peer sent, whichever of our streams it was
    // about: our video's own block is read from each compound as it arrives.
    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        // Counted before the checks below, so the figure covers all compounds received, also those
        // from before our stream number is known.
        ++self->rtcp_received_;
        const guint32 ours = self->media_ssrc_.load();
        if (!ours || !buffer) return;
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
        GstRTCPPacket packet;
        for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
             more = gst_rtcp_packet_move_to_next(&packet)) {
            const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
            // Sender and receiver reports both carry report blocks; the other packet types have
            // none to read.
            if (type != GST_RTCP_TYPE_SR && type != GST_RTCP_TYPE_RR) continue;
            const guint n = gst_rtcp_packet_get_rb_count(&packet);
            for (guint i = 0; i < n; ++i) {
                guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
                guint8 fraction = 0;
                gint32 lost = 0;
                gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
                if (ssrc != ours) continue;
                std::lock_guard l(self->report_mutex_);
                // The fraction arrives in 1/256 steps: 64 means 0.25. The old count is read before
                // emplace replaces the record, and the round trip starts out empty again for each
                // report.
                auto& r = self->report_.emplace(ReceiverReport{fraction / 256.0, lost, std::nullopt,
                                                               self->report_ ? self->report_->count + 1 : 1});
                // A zero here means that the peer has not yet had a sender report of ours, so no
                // round trip can be worked out. Otherwise wall-clock time is used, since the
                // report's stamps count from a calendar date.
                if (lsr != 0) r.round_trip_ms = round_trip_from_report(lsr, dlsr, g_get_real_time());
            }
        }
        gst_rtcp_buffer_unmap(&rtcp);
    }

    // The remote video's jitter buffer asks for retransmissions, whichever side offered: the stack
    // turns this on only where it knew the stream's number when it made the buffer.
    static void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint ssrc, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        std::lock_guard l(self->jitter_mutex_);
        // A stream number can get a new buffer; the reference to the earlier one is dropped first.
        // The map lets retransmit_remote_video() reach a buffer that was made before its stream
        // was known to be video.
        auto& kept = self->jitterbuffers_[ssrc];
        if (kept) gst_object_unref(kept);
        kept = GST_ELEMENT(gst_object_ref(jitterbuffer));
        // A gap of over a second (an outage) is past what a retransmission still brings: the
        // stream goes on from the packets after it at once instead of waiting out the gap's last.
        g_object_set(jitterbuffer, "max-dropout-time", guint(1000), nullptr);
        // Only a gap asks for a packet, and only once the packet is some milliseconds late. The
        // stack also asks for the next packet whenever it is later than the spacing it guessed,
        // and for one a few places out of order at once: on a jittery line, or when frames come
        // slower, most of those requests are for packets still on their way, and their resends,
        // duplicates here, read at the sender as loss that the line did not have.
        g_object_set(jitterbuffer, "rtx-next-seqnum", FALSE, "rtx-delay-reorder", gint(0), "rtx-min-delay",
                     guint(20), nullptr);
        // Covers the case that the video's number was known before the buffer;
        // retransmit_remote_video() covers the opposite one. Both run under jitter_mutex_, so
        // neither order is missed.
        if (ssrc == self->remote_video_ssrc_) g_object_set(jitterbuffer, "do-retransmission", TRUE, nullptr);
    }

    void retransmit_remote_video(guint32 ssrc) {
        // An atomic copy for the probe and the RTCP handler, which read it without taking
        // jitter_mutex_.
        remote_video_ssrc_seen_ = ssrc;
        std::lock_guard l(jitter_mutex_);
        remote_video_ssrc_ = ssrc;
        if (auto it = jitterbuffers_.find(ssrc); it != jitterbuffers_.end())
            g_object_set(it->second, "do-retransmission", TRUE, nullptr);
    }

    // Each report we send carries our estimate of the path the peer's video comes over (REMB):
    // the sender keeps under it, a browser as well as our own.
    static gboolean on_sending_rtcp(GObject*, GstBuffer* buffer, gboolean, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        const guint32 video = self->remote_video_ssrc_seen_.load();
        const auto now = ReceiverEstimate::Clock::now();
        const auto last_video = self->last_video_at_.load();
        constexpr auto kVideoGone = std::chrono::steady_clock::duration(std::chrono::seconds(2));
        // Without video in the last two seconds the estimate describes a path nobody is using, so
        // none is sent.
        if (!video || !buffer || last_video == 0 || now.time_since_epoch().count() - last_video > kVideoGone.count())
            return FALSE;
        uint64_t bps = 0;
        {
            std::lock_guard l(self->estimate_mutex_);
            // One compound goes out per stream of ours: the estimate rides the first.
            constexpr auto kOnce = std::chrono::milliseconds(100);
            // After an estimate at 0 ms, a compound at 40 ms goes without one and a compound at
            // 110 ms carries the next.
            if (self->estimate_told_at_ && now - *self->estimate_told_at_ < kOnce) return FALSE;
            bps = self->receiver_estimate_.estimate(now);
            self->estimate_told_at_ = now;
            self->estimate_told_ = bps;
        }
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) return FALSE;
        GstRTCPPacket packet;
        bool added = false;
        // Fails when the compound has no room left; it then goes out as it was.
        if (gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet)) {
            gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
            gst_rtcp_packet_fb_set_sender_ssrc(&packet, self->media_ssrc_.load());
            // The media field of a REMB is zero; the stream it speaks about is named inside the
            // payload built by remb_fci().
            gst_rtcp_packet_fb_set_media_ssrc(&packet, 0);
            const auto fci = remb_fci(bps, video);
            // The length is counted in 32-bit words, so a payload of 12 bytes is given as 3.
            if (gst_rtcp_packet_fb_set_fci_length(&packet, fci.size() / 4)) {
                std::copy(fci.begin(), fci.end(), gst_rtcp_packet_fb_get_fci(&packet));
                added = true;
            } else {
                // Takes the half-made packet out again, so that the compound stays well formed.
                gst_rtcp_packet_remove(&packet);
            }
        }
        gst_rtcp_buffer_unmap(&rtcp);
        return added;
    }

    // A new bound, or one lifted, goes out at once rather than with the next regular report.
    void tell_estimate_early() {
        if (!rtp_session_) return;
        constexpr uint64_t kNone = ReceiverEstimate::kNoLimit;
        // True for a fall of more than a tenth, or for a change between "no limit" and a limit.
        // Against 2000000, a value of 1790000 counts and 1850000 does not. A plain rise waits for
        // the next regular report, as it is less urgent than a fall.
        const auto moved = [](uint64_t now_bps, uint64_t then) {
            return now_bps < then * 9 / 10 || (now_bps == kNone) != (then == kNone);
        };
        uint64_t now_bps = 0;
        double queue_ms = 0;
        bool tell = false;
        {
            // The lock covers just the reading. on_sending_rtcp() takes the same mutex, so the
            // signal that asks for a compound is emitted after it has been released.
            std::lock_guard l(estimate_mutex_);
            now_bps = receiver_estimate_.estimate(ReceiverEstimate::Clock::now());
            queue_ms = receiver_estimate_.standing_queue_ms();
            tell = moved(now_bps, estimate_told_);
        }
        // The argument is the longest delay allowed for the early compound: 20 ms.
        if (tell) g_signal_emit_by_name(rtp_session_, "send-rtcp", static_cast<guint64>(20 * GST_MSECOND));
        if (moved(now_bps, estimate_logged_)) {
            if (now_bps == kNone)
                base::log::info(kTarget, "receiver estimate lifted peer_id={}", setup_.peer_id);
            else
                base::log::info(kTarget, "receiver estimate peer_id={} kbps={} queue_ms={:.0f}", setup_.peer_id,
                                now_bps / 1000, queue_ms);
        }
        // Updated on each call, logged or not, so the log reports a step between two neighbouring
        // calls.
        estimate_logged_ = now_bps;
    }

    // Other feedback is left to the stack. A payload that remb_bitrate() cannot read as a REMB
    // leaves the last value standing.
    static void on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer ud) {
        if (type != kRtcpPsfb || fbtype != kPsfbApplicationLayer || !fci) return;
        GstMapInfo m;
        if (!gst_buffer_map(fci, &m, GST_MAP_READ)) return;
        if (auto bps = remb_bitrate({m.data, m.size})) static_cast<GstPeer*>(ud)->remb_bps_ = *bps;
        gst_buffer_unmap(fci, &m);
    }

    // The jitter buffer announces a packet it has given up on with this event. Each one is
    // reported as a loss of one packet, and the event goes on downstream.
    static GstPadProbeReturn lost_probe(GstPad*, GstPadProbeInfo* info, gpointer ud) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_DOWNSTREAM) return GST_PAD_PROBE_OK;
        const GstStructure* st = gst_event_get_structure(ev);
        guint seq = 0;
        if (!st || !gst_structure_has_name(st, "GstRTPPacketLost") || !gst_structure_get_uint(st, "seqnum", &seq))
            return GST_PAD_PROBE_OK;
        static_cast<GstPeer*>(ud)->emit([seq](const PeerEvents& e) {
            if (e.video_lost) e.video_lost(static_cast<uint16_t>(seq), 1);
        });
        return GST_PAD_PROBE_OK;
    }

    // ---- streams the peer may send on ----
    // The association is told the peer has only the streams of our two channels (ids 0 and 1):
    // data on any other is refused by it before the stack makes a channel and two threads for the
    // stream, which it would keep until the connection ends.
    static constexpr uint16_t kChannelStreams = 2;

    // Checks without writing, so that ordinary packets pass without a copy. A buffer that cannot
    // be mapped counts as within the bound.
    static bool streams_over(GstBuffer* b) {
        GstMapInfo m;
        if (!gst_buffer_map(b, &m, GST_MAP_READ)) return false;
        const bool over = peer_streams_over({m.data, m.size}, kChannelStreams);
        gst_buffer_unmap(b, &m);
        return over;
    }
    // Rewrites the packet in place; the caller must hold a writable buffer.
    static void bound_streams(GstBuffer* writable) {
        GstMapInfo m;
        if (!gst_buffer_map(writable, &m, GST_MAP_READWRITE)) return;
        bound_peer_streams({m.data, m.size}, kChannelStreams);
        gst_buffer_unmap(writable, &m);
    }

    // Lowers the stream counts in the peer's SCTP packets before the association reads them. Just
    // packets that exceed the bound are made writable and changed.
    static GstPadProbeReturn peer_streams_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            if (!streams_over(GST_PAD_PROBE_INFO_BUFFER(info))) return GST_PAD_PROBE_OK;
            // Making the buffer writable may copy it and gives up the old reference, so the new
            // pointer has to be put back into the probe's info.
            GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            bound_streams(b);
            GST_PAD_PROBE_INFO_DATA(info) = b;
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            // The list is read from the info on each round because an earlier round may have
            // replaced it by a writable copy.
            for (guint i = 0; i < gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)); ++i) {
                if (!streams_over(gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), i))) continue;
                GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
                GST_PAD_PROBE_INFO_DATA(info) = list;
                bound_streams(gst_buffer_list_get_writable(list, i));
            }
        }
        return GST_PAD_PROBE_OK;
    }

    // ---- channels the peer opens itself ----
    // Ours are the two negotiated at fixed ids; past the stream bound a peer can open one only on
    // those ids, once it has reset ours. Each costs the stack a bin that sends, with a thread of its
    // own, and a receiving stream with another, kept until the connection ends: it is closed as soon
    // as it opens, and its sending bin stopped once it has closed. The stack announces a peer's
    // channel, then adds its two bins, on one thread.
    static void on_prepare_channel(GstElement*, GstWebRTCDataChannel* channel, gboolean is_local, gpointer ud) {
        // Our own two channels are prepared through the same signal and need no watching.
        if (is_local) return;
        auto* self = static_cast<GstPeer*>(ud);
        std::lock_guard l(self->foreign_mutex_);
        // The pointer serves as a key for the bins that follow; it is compared but not used to
        // reach the channel.
        self->preparing_ = channel;
    }

    static void on_element_added(GstBin*, GstElement* element, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        // The SCTP decoder appears once the data section is negotiated. Its sink pad sees the
        // peer's packets before the association does, which is where the stream bound has to be
        // applied.
        if (GstElementFactory* f = gst_element_get_factory(element);
            f && std::string_view(GST_OBJECT_NAME(f)) == "sctpdec") {
            GstPad* sink = gst_element_get_static_pad(element, "sink");
            if (sink) {
                gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  peer_streams_probe, nullptr, nullptr);
                gst_object_unref(sink);
            }
            return;
        }
        std::lock_guard l(self->foreign_mutex_);
        // With no channel of the peer being prepared, a bin added here is one of our own and is
        // left alone.
        if (!self->preparing_ || std::string_view(G_OBJECT_TYPE_NAME(element)) != "WebRTCErrorIgnoreBin") return;
        auto& bins = self->foreign_bins_[self->preparing_];
        bins.push_back(GST_ELEMENT(gst_object_ref(element)));
        // A channel brings two bins. After the second one the collecting ends, so later bins are
        // not taken for this channel's.
        if (bins.size() == 2) self->preparing_ = nullptr;
    }

    static void on_foreign_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        gchar* label = nullptr;
        g_object_get(channel, "label", &label, nullptr);
        // The label is the peer's choice, so the log shows at most 64 code points of it.
        const std::string shown(base::prefix_code_points(label ? label : "", 64));
        g_free(label);
        // The first refusal is a warning and later ones are debug lines, so a peer that keeps
        // opening channels does not fill the log.
        if (self->foreign_refused_++ == 0)
            base::log::warn(kTarget, "data channel opened by the peer refused peer_id={} label={}", self->setup_.peer_id,
                            shown);
        else
            base::log::debug(kTarget, "data channel opened by the peer refused peer_id={} label={} n={}",
                             self->setup_.peer_id, shown, self->foreign_refused_.load());
        // The channel can outlive this object, so its handler gets a weak reference, which GLib
        // deletes together with the handler.
        auto* weak = new std::weak_ptr<GstPeer>(self->weak_from_this());
        g_signal_connect_data(channel, "notify::ready-state", G_CALLBACK(on_foreign_state), weak,
                              [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<GstPeer>*>(d); },
                              GConnectFlags(0));
        // Not inside the stack's own announcement of the open channel.
        gst_element_call_async(
            self->pipeline_,
            [](GstElement*, gpointer c) { gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(c)); },
            gst_object_ref(channel), gst_object_unref);
    }

    static void on_foreign_state(GstWebRTCDataChannel* channel, GParamSpec*, gpointer ud) {
        GstWebRTCDataChannelState s;
        g_object_get(channel, "ready-state", &s, nullptr);
        if (s != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return;
        auto self = static_cast<std::weak_ptr<GstPeer>*>(ud)->lock();
        // During a close the whole pipeline is stopped anyway, and the destructor releases the
        // bins still in the map.
        if (!self || self->closing_) return;
        std::vector<GstElement*> bins;
        {
            std::lock_guard l(self->foreign_mutex_);
            auto it = self->foreign_bins_.find(channel);
            if (it == self->foreign_bins_.end()) return;
            // Moves the references out of the map under the lock. A second notification then finds
            // no entry, and each bin is released once.
            bins = std::move(it->second);
            self->foreign_bins_.erase(it);
        }
        // Stopped, never removed: the channel's record still names its bins. A locked bin stays
        // stopped whatever the pipeline does.
        auto* held = new std::vector<GstElement*>(std::move(bins));
        // Stopping a bin waits for its thread, and this handler may be running on a stack thread
        // itself, so the work is moved to another one.
        gst_element_call_async(
            self->pipeline_,
            [](GstElement*, gpointer d) {
                for (auto* b : *static_cast<std::vector<GstElement*>*>(d)) {
                    // Locked before it is stopped, so that a state change of the pipeline in
                    // between cannot start it again.
                    gst_element_set_locked_state(b, TRUE);
                    gst_element_set_state(b, GST_STATE_NULL);
                }
            },
            held,
            [](gpointer d) {
                // Drops the references on_element_added() took, then the list that carried them.
                auto* v = static_cast<std::vector<GstElement*>*>(d);
                for (auto* b : *v) gst_object_unref(b);
                delete v;
            });
    }

    // The close of a channel has gone out once the other side has closed its end too; a side that
    // no longer answers is not waited for long.
    void wait_channels_closed() const {
        constexpr auto kLimit = std::chrono::milliseconds(1500);
        const auto end = std::chrono::steady_clock::now() + kLimit;
        auto closing = [](const std::shared_ptr<GstDataChannel>& dc) { return dc && dc->ready_state() == DcState::Closing; };
        while ((closing(signal_dc_) || closing(file_dc_)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    static ConnState map_state(GstWebRTCPeerConnectionState s) {
        switch (s) {
            case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnState::New;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnState::Connecting;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnState::Connected;
            case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnState::Disconnected;
            case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnState::Failed;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnState::Closed;
        }
        return ConnState::Unspecified;
    }

    // Posts f with a shared copy of the event record. The closure holds no pointer to this object,
    // so it may run after the connection is gone; f must therefore capture what it needs by value.
    // Once closed_ is set nothing more is posted, which makes the Closed event of close() the last
    // one queued.
    template <class F>
    void emit(F&& f) {
        if (closed_) return;
        post_([events = events_, f = std::forward<F>(f)]() mutable { f(*events); });
    }

    // Gives each semaphore its full count again, so that a blocked on_sample() wakes, sees
    // closing_ and leaves. close() and the destructor may both call it: 512 + 2 x 512 = 1536, far
    // below the semaphores' maximum.
    void release_waiters() {
        credits_.release(kPacketChannel);
        audio_credits_.release(kPacketChannel);
    }

    // Creates one negotiated, ordered channel and connects its events; null if the stack refuses.
    // The handlers get a raw pointer to this object, and the destructor disconnects them by that
    // pointer.
    std::shared_ptr<GstDataChannel> make_channel(const char* label, int id, bool signal) {
        GstStructure* o = gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, id,
                                            "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
        GstWebRTCDataChannel* c = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label, o, &c);
        gst_structure_free(o);
        if (!c) return nullptr;
        auto dc = std::make_shared<GstDataChannel>(c);
        auto* self = this;
        if (signal) {
            // The text belongs to the stack and ends with the signal, so it is copied into the
            // closure.
            g_signal_connect(c, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer ud) {
                                 std::string text = s ? s : "";
                                 static_cast<GstPeer*>(ud)->emit([text](const PeerEvents& e) {
                                     if (e.signal_text) e.signal_text(text);
                                 });
                             }),
                             self);
            g_signal_connect(c, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer ud) {
                                 auto data = bytes_of(b);
                                 static_cast<GstPeer*>(ud)->emit([data](const PeerEvents& e) {
                                     if (e.signal_binary) e.signal_binary(data);
                                 });
                             }),
                             self);
            // Just the signalling channel reports its closing; the file channel has no such event.
            g_signal_connect(c, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer ud) {
                                 static_cast<GstPeer*>(ud)->emit([](const PeerEvents& e) {
                                     if (e.signal_closed) e.signal_closed();
                                 });
                             }),
                             self);
        } else {
            g_signal_connect(c, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer ud) {
                                 std::string text = s ? s : "";
                                 static_cast<GstPeer*>(ud)->emit([text](const PeerEvents& e) {
                                     if (e.file_text) e.file_text(text);
                                 });
                             }),
                             self);
            g_signal_connect(c, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer ud) {
                                 auto data = bytes_of(b);
                                 static_cast<GstPeer*>(ud)->emit([data](const PeerEvents& e) {
                                     if (e.file_binary) e.file_binary(data);
                                 });
                             }),
                             self);
        }
        return dc;
    }

    // Copies the message, because the closure that carries it runs after the stack has released
    // its bytes. Null and empty input both give an empty vector.
    static std::vector<uint8_t> bytes_of(GBytes* b) {
        if (!b) return {};
        gsize n = 0;
        auto* p = static_cast<const uint8_t*>(g_bytes_get_data(b, &n));
        return std::vector<uint8_t>(p, p + n);
    }

    // Shared by offer and answer: emits the signal and takes the description out of the reply's
    // field of the same name. The result is turned into text on the stack's thread and handed over
    // through Post.
    void run_create(const char* signal, const char* field, GstStructure* opts, Done<std::string> done) {
        std::string key = field;
        GstPromise* p = make_promise(post_, [post = post_, done = std::move(done), key](GstPromise* pr) {
            auto err = reply_error(pr);
            std::expected<std::string, std::string> result;
            if (err) {
                result = std::unexpected(*err);
            } else {
                GstWebRTCSessionDescription* d = nullptr;
                // The structure gives out a copy of the description, freed below once its text has
                // been taken.
                gst_structure_get(gst_promise_get_reply(pr), key.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
                if (!d) {
                    result = std::unexpected("the stack returned no description");
                } else {
                    gchar* t = gst_sdp_message_as_text(d->sdp);
                    result = std::string(t ? t : "");
                    g_free(t);
                    gst_webrtc_session_description_free(d);
                }
            }
            post([done, result] { done(result); });
        });
        g_signal_emit_by_name(webrtc_, signal, opts, p);
        gst_promise_unref(p);
        // The signal does not take over the options, so they are still ours to free.
        if (opts) gst_structure_free(opts);
    }

    // Parses the SDP, then applies it as the local or remote description. Parse errors are posted
    // like replies, so done does not run inside this call and a caller may hold its own state
    // across it.
    void run_set(const char* signal, SdpType t, const std::string& sdp, Done<void> done) {
        GstSDPMessage* msg = nullptr;
        if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
            if (msg) gst_sdp_message_free(msg);
            post_([done] { done(std::unexpected("unparsable SDP")); });
            return;
        }
        // The parser is lenient: a text without any media section is not a usable description.
        if (gst_sdp_message_medias_len(msg) == 0) {
            gst_sdp_message_free(msg);
            post_([done] { done(std::unexpected("SDP without media sections")); });
            return;
        }
        // The new description takes over the parsed message, so freeing the description at the end
        // frees both. A type other than Offer is passed on as an answer.
        auto* desc = gst_webrtc_session_description_new(
            t == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
        GstPromise* p = make_promise(post_, [post = post_, done = std::move(done)](GstPromise* pr) {
            auto err = reply_error(pr);
            post([done, err] {
                if (err) done(std::unexpected(*err));
                else done({});
            });
        });
        g_signal_emit_by_name(webrtc_, signal, desc, p);
        gst_promise_unref(p);
        gst_webrtc_session_description_free(desc);
    }

    // Logs errors and discards the rest. The connection's own state signals, not bus messages,
    // tell the caller about a failure.
    static GstBusSyncReply bus_message(GstBus*, GstMessage* m, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gchar* dbg = nullptr;
            gst_message_parse_error(m, &e, &dbg);
            base::log::warn(kTarget, "stack error peer_id={} e={}", self->setup_.peer_id, e ? e->message : "?");
            if (e) g_error_free(e);
            g_free(dbg);
        }
        // A dropped message is the handler's to release: each one holds its sender, and a kept
        // state change would keep the whole pipeline, its threads and its sockets alive.
        gst_message_unref(m);
        return GST_BUS_DROP;
    }

    // A PLI or FIR from the peer reaches this pad as a force-key-unit event. It is handed to the
    // caller as keyframe_request; other upstream events go on to the source.
    static GstPadProbeReturn keyframe_probe(GstPad*, GstPadProbeInfo* info, gpointer ud) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && gst_video_event_is_force_key_unit(ev)) {
            static_cast<GstPeer*>(ud)->emit([](const PeerEvents& e) {
                if (e.keyframe_request) e.keyframe_request();
            });
            return GST_PAD_PROBE_DROP;  // our encoder answers it, not the stack
        }
        return GST_PAD_PROBE_OK;
    }

    static void on_ice_candidate(GstElement*, guint mline, gchar* cand, gpointer ud) {
        // Copied because the string belongs to the stack. The section's index goes with it, as the
        // other side needs it to place the candidate.
        std::pair<unsigned, std::string> c{mline, cand ? cand : ""};
        static_cast<GstPeer*>(ud)->emit([c](const PeerEvents& e) {
            if (e.ice_candidate) e.ice_candidate(c);
        });
    }

    static void on_gathering(GstElement* wb, GParamSpec*, gpointer ud) {
        GstWebRTCICEGatheringState s;
        g_object_get(wb, "ice-gathering-state", &s, nullptr);
        // The end of gathering is passed on as an empty candidate, which tells the caller that no
        // more will follow in this round.
        if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        static_cast<GstPeer*>(ud)->emit([](const PeerEvents& e) {
            if (e.ice_candidate) e.ice_candidate(std::nullopt);
        });
    }

    static void on_conn_state(GstElement* wb, GParamSpec*, gpointer ud) {
        GstWebRTCPeerConnectionState s;
        // Read when the notification is handled, so quick changes may show up as the newer state
        // twice.
        g_object_get(wb, "connection-state", &s, nullptr);
        ConnState st = map_state(s);
        if (st == ConnState::Closed) return;  // reported once, when our close has finished
        static_cast<GstPeer*>(ud)->emit([st](const PeerEvents& e) {
            if (e.connection_state) e.connection_state(st);
        });
    }

    static void on_negotiation_needed(GstElement*, gpointer ud) {
        static_cast<GstPeer*>(ud)->emit([](const PeerEvents& e) {
            if (e.negotiation_needed) e.negotiation_needed();
        });
    }

    static void on_pad_added(GstElement*, GstPad* pad, gpointer ud) {
        auto* self = static_cast<GstPeer*>(ud);
        // Our own sink pads take media in; a source pad is a stream from the peer.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        // Caps already set are exact. The query is the fallback for a pad that has none yet, and
        // it may lack the stream number, which then stays 0.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        RemoteTrack track{RemoteTrack::Kind::Audio, 0};
        if (caps && gst_caps_get_size(caps) > 0) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            const char* media = gst_structure_get_string(s, "media");
            if (media && std::string_view(media) == "video") track.kind = RemoteTrack::Kind::Video;
            guint ssrc = 0;
            if (gst_structure_get_uint(s, "ssrc", &ssrc)) track.ssrc = ssrc;
        }
        if (caps) gst_caps_unref(caps);

        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // Without sync, packets are handed over on arrival instead of at their play time. Without
        // async, adding the sink to a running pipeline does not make it wait for a first buffer.
        g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks cb{};
        cb.new_sample = track.kind == RemoteTrack::Kind::Video ? on_video_sample : on_audio_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, self, nullptr);
        gst_bin_add(GST_BIN(self->pipeline_), sink);
        // A newly added element starts out stopped; it has to follow the running pipeline before
        // data reaches it.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkpad);
        // The video's sink pad is kept, with its reference, as the place from which send_pli()
        // asks for keyframes. A later video stream replaces it. For audio the reference is dropped
        // at once.
        if (track.kind == RemoteTrack::Kind::Video) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, lost_probe, self, nullptr);
            self->retransmit_remote_video(track.ssrc);
            std::lock_guard l(self->pad_mutex_);
            if (self->video_sink_pad_) gst_object_unref(self->video_sink_pad_);
            self->video_sink_pad_ = sinkpad;
        } else {
            gst_object_unref(sinkpad);
        }
        self->emit([track](const PeerEvents& e) {
            if (e.track) e.track(track);
        });
    }

    static GstFlowReturn on_video_sample(GstAppSink* s, gpointer ud) {
        return static_cast<GstPeer*>(ud)->on_sample(s, RemoteTrack::Kind::Video);
    }
    static GstFlowReturn on_audio_sample(GstAppSink* s, gpointer ud) {
        return static_cast<GstPeer*>(ud)->on_sample(s, RemoteTrack::Kind::Audio);
    }

    // Copies one received RTP packet and hands it to the caller, at most 512 at a time for each
    // kind. Audio and video have separate credits, so a video backlog does not hold up the sound.
    GstFlowReturn on_sample(GstAppSink* sink, RemoteTrack::Kind kind) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        // No sample means the sink has ended or is being stopped.
        if (!sample) return GST_FLOW_EOS;
        GstBuffer* buf = gst_sample_get_buffer(sample);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        // A packet that cannot be read is skipped with OK, as an error would end the whole stream.
        if (!buf || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        RtpPacket p;
        p.seq = gst_rtp_buffer_get_seq(&rtp);
        p.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
        p.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
        p.marker = gst_rtp_buffer_get_marker(&rtp);
        auto* pl = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        // The payload is copied so that the sample can go back before the wait below.
        p.payload.assign(pl, pl + gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
        gst_sample_unref(sample);
        // A bounded hand-over: the streaming thread waits while the receiver is behind.
        auto& credits = kind == RemoteTrack::Kind::Video ? credits_ : audio_credits_;
        // Waits in steps of 50 ms so that a close is noticed even if no credit comes.
        while (!credits.try_acquire_for(std::chrono::milliseconds(50)))
            if (closing_) return GST_FLOW_FLUSHING;
        // The credit may have come from release_waiters() and not from the receiver, so the flag
        // is tested once more.
        if (closing_) return GST_FLOW_FLUSHING;
        // Gives null once destruction has begun; nothing must be posted for the object then.
        std::shared_ptr<GstPeer> self = weak_from_this().lock();
        if (!self) return GST_FLOW_FLUSHING;
        std::weak_ptr<GstPeer> weak = self;
        // The receiver has to call release once for each packet when it is done with it; without a
        // handler the credit goes back at once. The weak reference lets a packet still waiting
        // outlive the connection.
        emit([kind, p = std::move(p), weak](const PeerEvents& e) mutable {
            auto release = [weak, kind] {
                if (auto s = weak.lock()) (kind == RemoteTrack::Kind::Video ? s->credits_ : s->audio_credits_).release();
            };
            if (e.rtp) e.rtp(kind, std::move(p), release);
            else release();
        });
        return GST_FLOW_OK;
    }

    PeerSetup setup_;
    std::shared_ptr<const PeerEvents> events_;
    Post post_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstElement* pay_ = nullptr;
    GstWebRTCRTPTransceiver* video_trans_ = nullptr;
    // Starts with our default number and changes just in use_video_payload_type(), before the
    // first packet.
    int video_pt_ = kH264PayloadType;
    std::mutex pad_mutex_;
    GstPad* video_sink_pad_ = nullptr;
    std::shared_ptr<GstDataChannel> signal_dc_, file_dc_;
    std::counting_semaphore<1 << 20> credits_, audio_credits_;
    // Set as the close begins: new work is refused and streaming threads leave.
    std::atomic<bool> closing_{false};
    // Set when the pipeline has stopped: events end and the states read Closed.
    std::atomic<bool> closed_{false};
    // Set while units are dropped up to the next keyframe: when the video source was full, and
    // from the start. Until the connection is up its units wait in the source, and a peer can
    // decode nothing before a keyframe: one asked for at once is what the peer's first packets
    // carry, where the peer would otherwise wait for the keyframe it asks for on seeing them.
    std::atomic<bool> skip_to_keyframe_{true};
    std::atomic<bool> first_keyframe_asked_{false};
    guint retransmission_wait_ms_ = kInitialRetransmissionWaitMs;
    struct ReceiverReport {
        double fraction_lost;
        int64_t packets_lost;
        std::optional<double> round_trip_ms;
        uint64_t count;
    };
    std::atomic<guint32> media_ssrc_{0};
    std::atomic<uint64_t> rtcp_received_{0};
    // This and media_packets_ are touched by video_stats() alone, without a lock, so its calls
    // must not overlap.
    std::optional<uint16_t> last_seqnum_;
    uint64_t media_packets_ = 0;
    // Mutable because read_video_stats() is const and still has to lock it.
    mutable std::mutex report_mutex_;
    std::optional<ReceiverReport> report_;
    GstElement* rtpbin_ = nullptr;
    std::mutex jitter_mutex_;
    // Guarded by jitter_mutex_ together with the map below; 0 until the first video track arrives.
    guint32 remote_video_ssrc_ = 0;
    std::map<guint32, GstElement*> jitterbuffers_;  // each one referenced
    GObject* rtp_session_ = nullptr;
    std::atomic<uint64_t> remb_bps_{0};
    std::mutex estimate_mutex_;
    ReceiverEstimate receiver_estimate_;
    std::optional<ReceiverEstimate::Clock::time_point> estimate_told_at_;
    // Starts at "no limit", the state of a peer that has been told nothing, so the first real
    // bound counts as a change and goes out early.
    uint64_t estimate_told_ = ReceiverEstimate::kNoLimit;
    uint64_t estimate_logged_ = ReceiverEstimate::kNoLimit;  // on the thread that reads the stats
    std::atomic<guint32> remote_video_ssrc_seen_{0};
    // When the remote video last arrived, in steady-clock ticks; 0 before it first did.
    std::atomic<int64_t> last_video_at_{0};
    GstPad* arrivals_pad_ = nullptr;
    std::mutex foreign_mutex_;
    GstWebRTCDataChannel* preparing_ = nullptr;  // a peer's channel whose bins are being added
    std::map<GstWebRTCDataChannel*, std::vector<GstElement*>> foreign_bins_;  // each one referenced
    std::atomic<uint64_t> foreign_refused_{0};
    gulong arrivals_probe_ = 0;
    // Null until the retransmission element exists, which is how watch_resend_requests() knows it
    // still has to look.
    GstPad* resend_pad_ = nullptr;
    gulong resend_probe_ = 0;
    std::mutex resend_mutex_;
    ResendGate resend_gate_;
};

}  // namespace

// Unspecified and values outside the enumeration share the last return. No default branch is used,
// so the compiler can point out a state added later.
std::string_view state_name(ConnState s) {
    namespace t = status_text;
    switch (s) {
        case ConnState::New: return t::kNew;
        case ConnState::Connecting: return t::kConnecting;
        case ConnState::Connected: return t::kConnected;
        case ConnState::Disconnected: return t::kDisconnected;
        case ConnState::Failed: return t::kFailed;
        case ConnState::Closed: return t::kClosed;
        case ConnState::Unspecified: break;
    }
    return t::kUnspecified;
}

std::string_view state_name(SigState s) {
    namespace t = status_text;
    switch (s) {
        case SigState::Stable: return t::kStable;
        case SigState::HaveLocalOffer: return t::kHaveLocalOffer;
        case SigState::HaveRemoteOffer: return t::kHaveRemoteOffer;
        case SigState::HaveLocalPranswer: return t::kHaveLocalPranswer;
        case SigState::HaveRemotePranswer: return t::kHaveRemotePranswer;
        case SigState::Closed: return t::kSignalingClosed;
        case SigState::Unspecified: break;
    }
    return t::kUnspecified;
}

std::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnection::create(PeerSetup setup, PeerEvents events,
                                                                                  Post post) {
    // Comes before the object is made, since its build() uses GStreamer from the first line.
    impl::start_stack();
    // Building is a step of its own after construction, because weak_from_this() works just once a
    // shared_ptr owns the object, and handlers may fire as soon as the pipeline starts. On failure
    // this pointer is the last owner and the destructor cleans up.
    auto pc = std::make_shared<GstPeer>(std::move(setup), std::move(events), std::move(post));
    if (auto err = pc->build()) return std::unexpected(*err);
    return pc;
}

std::optional<std::string> turn_uri(const std::string& url, const std::string& username, const std::string& credential) {
    std::string scheme, rest;
    if (url.rfind("turn:", 0) == 0) scheme = "turn", rest = url.substr(5);
    else if (url.rfind("turns:", 0) == 0) scheme = "turns", rest = url.substr(6);
    else return std::nullopt;
    while (rest.rfind("/", 0) == 0) rest.erase(0, 1);
    return fmt::format("{}://{}:{}@{}", scheme, pct_encode(username), pct_encode(credential), rest);
}

std::optional<std::string> stun_uri(const std::string& url) {
    if (url.rfind("stun:", 0) != 0) return std::nullopt;
    std::string rest = url.substr(5);
    while (rest.rfind("/", 0) == 0) rest.erase(0, 1);
    return "stun://" + rest;
}

}  // namespace mirun::rtc
