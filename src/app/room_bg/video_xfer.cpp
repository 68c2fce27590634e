/*
 * Moves background videos between peers: it asks the owner of an offered video for the file,
 * streams the user's own video to a peer that asks, and checks and caches what arrives. A download
 * goes from on_offered_video through request_room_bg_video and the begin, chunk and end events to
 * finish_video_transfer; an upload goes from on_roombgv_req to send_roombg_video and needs an
 * attached session. Both sides meet in one mutex-guarded record, where a begin is accepted only if
 * it matches an earlier request, and a sender is stopped through the cancel flag it shares with
 * its entry.
 */
#include "app/room_bg/video_xfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/config/config.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/room_bg/video_meta.hpp"
#include "app/state/state.hpp"
#include "base/blocking_asio.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/bg_video.hpp"
#include "signal/client.hpp"

namespace mirun::app::room_bg {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

bool debug() { return config::roombg_debug_enabled(); }

// Callers use this after releasing the transfer record, so the two locks are not nested. The
// totals run until reset_video_transfers sets them to zero.
void add_status_bytes(SharedState& st, uint64_t n, bool tx) {
    auto s = st.room_bg.roombg_video.lock();
    (tx ? s->tx_bytes : s->rx_bytes) += n;
}

// Suspends only the calling coroutine; the executor's thread stays free for other work.
asio::awaitable<void> wait(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// The record is created on first use and lives as long as the process. The mutex is not recursive:
// a thread that calls this while it still holds a guard deadlocks, which is why guards sit in
// small blocks.
VideoXferGuard lock_video_xfer_state() {
    static std::mutex m;
    static VideoXferState state;
    return {std::unique_lock(m), state};
}

SteadyTime video_clock_now() { return base::session_clock().now(); }

// ---- the record ----

void attach_roombg_video_session(rtc::Rtc rtc, asio::any_io_executor runtime, asio::any_io_executor blocking) {
    // Declared outside the block so that the replaced session is destroyed after the mutex is
    // released; no destructor of its handles runs under the lock.
    std::optional<VideoSession> old;
    {
        auto x = lock_video_xfer_state();
        old = std::exchange(x->session, VideoSession{std::move(rtc), std::move(runtime), std::move(blocking)});
    }
}

// From here until the next attach, on_roombgv_req finds no session and starts no sends.
void detach_roombg_video_session() {
    std::optional<VideoSession> old;
    {
        auto x = lock_video_xfer_state();
        old = std::exchange(x->session, std::nullopt);
    }
}

// Also clears the rejected hashes, so a file refused earlier may be asked for again and the count
// of tries starts at one.
void reset_video_transfers(SharedState& st) {
    {
        auto x = lock_video_xfer_state();
        // Erasing an entry does not stop its coroutine, which holds its own reference to the flag;
        // the flag has to be set first, while the entry still leads to it.
        for (auto& [_, o] : x->outgoing) o.cancel->store(true);
        x->outgoing.clear();
        x->requests.clear();
        x->incoming.clear();
        x->rejected.clear();
    }
    auto s = st.room_bg.roombg_video.lock();
    s->rx_bytes = 0;
    s->tx_bytes = 0;
}

// Drops both directions for one peer. Requests are keyed by hash, so they are searched by owner;
// without their entry the same file can be requested from another owner at once. Rejected hashes
// stay.
void forget_peer_videos(const std::string& peer) {
    auto x = lock_video_xfer_state();
    if (auto it = x->outgoing.find(peer); it != x->outgoing.end()) {
        it->second.cancel->store(true);
        x->outgoing.erase(it);
    }
    x->incoming.erase(peer);
    std::erase_if(x->requests, [&](const auto& kv) { return kv.second.owner == peer; });
}

// Keeps the sends whose hash is still on offer and cancels the others. With nullopt nothing is on
// offer, so all of them go.
void cancel_stale_video_sends(const std::optional<std::string>& offered) {
    auto x = lock_video_xfer_state();
    std::erase_if(x->outgoing, [&](auto& kv) {
        if (offered && kv.second.hash == *offered) return false;
        kv.second.cancel->store(true);
        return true;
    });
}

// Reports a single transfer even if several run: the first in the map, which is ordered by peer
// id. With none running the result is a default RxStatus with zero sizes.
RxStatus room_bg_video_status() {
    auto x = lock_video_xfer_state();
    if (x->incoming.empty()) return {};
    const auto& [peer, in] = *x->incoming.begin();
    return {peer, in.hash, in.size, in.data.size()};
}

// ---- requests ----

void on_offered_video(SharedState& st, const std::string& peer) {
    // Read before the record is locked, because the lookup works on the shared state.
    const auto offered = offered_video_of(st, peer);
    {
        auto x = lock_video_xfer_state();
        // A repeated offer of the same hash leaves the running transfer alone; a changed or
        // withdrawn offer makes its bytes useless.
        if (auto it = x->incoming.find(peer); it != x->incoming.end() && (!offered || it->second.hash != offered->hash))
            x->incoming.erase(it);
        std::erase_if(x->requests, [&](const auto& kv) {
            return kv.second.owner == peer && (!offered || kv.first != offered->hash);
        });
    }
    if (!offered) return;
    if (video_cached(offered->hash)) {
        if (debug()) base::log::info(kVideoTarget, "roombgv: cache hit owner={} hash={}", peer, offered->hash);
        return;
    }
    request_room_bg_video(st, peer);
}

// Sends one request if every rule allows it and otherwise returns silently, so it can be called
// repeatedly. The client pointer is copied before the record is locked and the message goes out
// after the lock is released.
void request_room_bg_video(SharedState& st, const std::string& owner) {
    if (!config::roombg_video_enabled() || owner.empty()) return;
    if (owner == *st.session.my_user_id.lock()) return;
    const auto offered = offered_video_of(st, owner);
    if (!offered) return;
    if (valid_video_hash(offered->hash) && video_cached(offered->hash)) return;
    const std::string policy = room_bg_recv_policy(st);
    if (policy == "block") return;
    // Under "confirm" the owner must be both the current selection and accepted; either alone is
    // not enough.
    if (policy == "confirm" && (owner != *st.room_bg.roombg_current.lock() || !video_owner_accepted(st, owner))) return;
    std::shared_ptr<signal::SignalClient> client = *st.session.signal.lock();
    if (!client) return;
    const std::string& hash = offered->hash;
    uint32_t tries = 0;
    {
        auto x = lock_video_xfer_state();
        if (x->rejected.contains(hash)) return;
        // The same file may be offered by several peers; one download of it is enough, whoever
        // sends it.
        for (const auto& [_, in] : x->incoming)
            if (in.hash == hash) return;
        const auto now = video_clock_now();
        uint32_t before = 0;
        if (auto it = x->requests.find(hash); it != x->requests.end()) {
            // Whole seconds are cut off, not rounded: after 29.9 s this is 29 and the request is
            // still refused. With tries at 3 no further one follows, however long ago the last
            // was.
            const auto whole_s = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_sent).count();
            if (it->second.tries >= 3 || whole_s < 30) return;
            before = it->second.tries;
        }
        tries = before + 1;
        // Written under the same lock as the checks, so two callers cannot both send. The entry
        // also names the only peer whose begin will be accepted; a later request to another owner
        // of the same hash replaces that name.
        x->requests[hash] = VideoRequest{owner, now, tries};
    }
    if (debug()) base::log::info(kVideoTarget, "roombgv: req sent owner={} hash={} tries={}", owner, hash, tries);
    Json m;
    m["hash"] = hash;
    m["to"] = owner;
    m["type"] = "roombgv-req";
    (void)client->send_json(m);
}

// Answers only for the video the user offers right now, not for other files that happen to be in
// the cache.
void on_roombgv_req(std::shared_ptr<SharedState> st, const std::string& from, const std::string& hash) {
    if (debug()) base::log::info(kVideoTarget, "roombgv: req recv from={} hash={}", from, hash);
    if (!config::roombg_video_enabled() || from.empty()) return;
    const auto mine = *st->room_bg.my_room_bg_video.lock();
    if (!mine || mine->hash != hash) {
        if (debug()) base::log::info(kVideoTarget, "roombgv: req ignored (出していない動画) from={}", from);
        return;
    }
    auto path = video_cache_path(hash);
    if (!path) return;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    VideoSession session;
    {
        auto x = lock_video_xfer_state();
        // One send per peer: a repeated request during a running send is dropped, whatever its
        // hash. Inserting the entry under this same lock keeps two quick requests from both
        // starting a sender.
        if (!x->session || x->outgoing.contains(from)) return;
        x->outgoing.emplace(from, OutgoingVideo{hash, cancel});
        session = *x->session;
    }
    asio::co_spawn(session.runtime,
                   send_roombg_video(std::move(st), session.rtc, session.blocking, from, hash, path->string(),
                                     std::move(cancel)),
                   asio::detached);
}

// ---- file transfer ----

asio::awaitable<void> send_roombg_video(std::shared_ptr<SharedState> st, rtc::Rtc rtc, asio::any_io_executor blocking,
                                        std::string to, std::string hash, std::string path,
                                        std::shared_ptr<std::atomic<bool>> cancel) {
    const bool dbg = debug();
    bool completed = false;
    std::vector<uint8_t> file;
    {
        // Takes its own copy of the path because it runs on the blocking executor. A file that
        // cannot be opened gives an empty vector, which ends the send before anything goes out.
        auto read = [path] {
            std::vector<uint8_t> bytes;
            std::ifstream f(path, std::ios::binary);
            if (f) bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            return bytes;
        };
        auto reading = base::run_blocking_on(blocking, std::move(read));
        if (auto got = co_await std::move(reading)) file = std::move(*got);
    }
    // An inner coroutine, so that each early co_return still reaches the cleanup after it. Its
    // captures by reference hold because the outer frame awaits it to the end.
    auto body = [&]() -> asio::awaitable<void> {
        if (file.empty()) co_return;
        if (dbg) base::log::info(kVideoTarget, "roombgv: xfer begin (tx) to={} hash={} size={}", to, hash, file.size());
        // Checked before the begin, so the receiver hears nothing of a file over the limit.
        if (!valid_video_hash(hash) || file.size() > 16'000'000) co_return;
        bool open = false;
        // Waits for the channel for up to 80 * 250 ms = 20 s, looking at the cancel flag before
        // each try.
        for (int attempt = 0; attempt < 80 && !open; ++attempt) {
            if (cancel->load()) co_return;
            open = rtc.file_channel_open(to);
            if (!open) co_await wait(std::chrono::milliseconds(250));
        }
        if (!open) co_return;
        Json begin;
        begin["hash"] = hash;
        begin["size"] = file.size();
        begin["t"] = "begin";
        if (!rtc.send_file_text(to, begin.dump())) co_return;
        for (size_t off = 0; off < file.size();) {
            // The receiver has already reserved room for the file, so a cancelled send tells it to
            // drop the partial data.
            if (cancel->load()) {
                Json abort;
                abort["hash"] = hash;
                abort["t"] = "abort";
                (void)rtc.send_file_text(to, abort.dump());
                co_return;
            }
            // Holds back while more than 262144 bytes, the size of 16 full chunks, are queued. The
            // open test ends the wait on a closed channel, whose queue might never drain.
            while (rtc.file_buffered_amount(to) > 262144 && rtc.file_channel_open(to))
                co_await wait(std::chrono::milliseconds(20));
            // The last chunk takes what is left: 40000 bytes go out as 16384, 16384 and 7232.
            const size_t n = std::min(kChunkBytes, file.size() - off);
            if (!rtc.send_file_chunk(to, std::span(file).subspan(off, n))) co_return;
            off += n;
            add_status_bytes(*st, n, true);
            // The pause caps the rate at 16384 bytes per 40 ms, about 410 kB/s, even when the
            // queue is empty.
            co_await wait(std::chrono::milliseconds(40));
        }
        Json end;
        end["hash"] = hash;
        end["t"] = "end";
        completed = rtc.send_file_text(to, end.dump());
    };
    co_await body();
    {
        auto x = lock_video_xfer_state();
        // The entry may have been erased and a newer send to the same peer put in its place.
        // Comparing the flag pointers makes sure that a sender removes only its own entry.
        if (auto it = x->outgoing.find(to); it != x->outgoing.end() && it->second.cancel == cancel) x->outgoing.erase(it);
    }
    if (dbg && completed) base::log::info(kVideoTarget, "roombgv: xfer end (tx) to={} hash={}", to, hash);
    if (dbg && !completed) base::log::info(kVideoTarget, "roombgv: xfer abort (tx) to={} hash={}", to, hash);
}

// Handles one event from a peer; the peer id is the key, so a peer has at most one incoming
// transfer. Chunks carry no hash and belong to whatever begin came last.
void on_file_channel_message(std::shared_ptr<SharedState> st, rtc::FileEvent event) {
    namespace fe = rtc::file_event;
    if (auto* b = std::get_if<fe::Begin>(&event)) {
        const auto offered = config::roombg_video_enabled() ? offered_video_of(*st, b->peer) : std::nullopt;
        bool solicited = false;
        {
            auto x = lock_video_xfer_state();
            auto r = x->requests.find(b->hash);
            // The offer must match in hash and size, and the request must have gone to this very
            // peer. The size decides how much memory is reserved below, so it has to equal the one
            // offered.
            solicited = offered && offered->hash == b->hash && offered->size == b->size && r != x->requests.end() &&
                        r->second.owner == b->peer;
            if (solicited) {
                const auto now = video_clock_now();
                IncomingVideo in{b->hash, {}, b->size, now, now};
                in.data.reserve(b->size);
                // A second valid begin replaces the first, and its data starts again from zero.
                x->incoming.insert_or_assign(b->peer, std::move(in));
            } else {
                // A begin that does not match also ends the peer's running transfer; otherwise the
                // chunks after it would be appended to the old file.
                x->incoming.erase(b->peer);
            }
        }
        if (!solicited)
            base::log::warn(kVideoTarget, "roombgv: unsolicited begin → 無視 from={} hash={}", b->peer, b->hash);
        else if (debug())
            base::log::info(kVideoTarget, "roombgv: xfer begin from={} hash={} size={}", b->peer, b->hash, b->size);
    } else if (auto* c = std::get_if<fe::Chunk>(&event)) {
        bool appended = false;
        {
            auto x = lock_video_xfer_state();
            auto it = x->incoming.find(c->peer);
            if (it == x->incoming.end()) return;
            // Tested before appending, so the data never grows past the announced size. One byte
            // too many discards the whole transfer.
            if (it->second.data.size() + c->data.size() > it->second.size) {
                x->incoming.erase(it);
            } else {
                it->second.data.insert(it->second.data.end(), c->data.begin(), c->data.end());
                it->second.last_chunk = video_clock_now();
                appended = true;
            }
        }
        if (appended) add_status_bytes(*st, c->data.size(), false);
    } else if (auto* e = std::get_if<fe::End>(&event)) {
        // Moved out under the lock and processed after it. The entry goes even when the hash
        // differs, and a file that is too short is caught later by store_received.
        std::optional<IncomingVideo> done;
        {
            auto x = lock_video_xfer_state();
            if (auto it = x->incoming.find(e->peer); it != x->incoming.end()) {
                if (it->second.hash == e->hash) done = std::move(it->second);
                x->incoming.erase(it);
            }
        }
        if (!done) return;
        // Hashing, probing and writing the file take time, so they run on a thread of their own
        // instead of the one that delivers channel events. The request entry stays until
        // finish_video_transfer removes it.
        auto t = base::spawn_thread("roombgv-rx", [v = std::move(*done), from = e->peer, st]() mutable {
            finish_video_transfer(std::move(v), from, st);
        });
        if (t) t->detach();
    } else if (auto* a = std::get_if<fe::Abort>(&event)) {
        bool had = false;
        {
            auto x = lock_video_xfer_state();
            had = x->incoming.erase(a->peer) > 0;
        }
        if (had && debug()) base::log::info(kVideoTarget, "roombgv: xfer abort from={} hash={}", a->peer, a->hash);
    }
}

namespace {

// Size, hash, then temp file -> probe -> cache; the temp file goes whatever happens.
std::string store_received(const IncomingVideo& v) {
    // The cheap size test comes first and spares hashing a file that is cut short.
    if (v.data.size() != v.size || video_hash_hex(v.data) != v.hash) return "hash-mismatch";
    auto dir = video_cache_dir();
    auto dest = video_cache_path(v.hash);
    if (!dir || !dest) return "io";
    // The probe needs a file on disk. Under a temporary name the unchecked bytes never appear at
    // the cache path, and the rename puts them there in one step.
    const auto tmp = temp_video_name(*dir, "rx");
    if (!write_temp_file(tmp, v.data)) return "io";
    std::string result;
    if (auto p = encode::probe_background_video(tmp.string()); !p) {
        result = std::string(encode::to_string(p.error()));
    } else {
        std::error_code ec;
        // A file already stored under this hash is kept, and the receive still counts as a
        // success.
        if (!std::filesystem::is_regular_file(*dest, ec)) {
            std::filesystem::rename(tmp, *dest, ec);
            if (ec) result = "io";
        }
    }
    std::error_code ec;
    // After a successful rename there is nothing left to remove; the error code keeps that case
    // and a failed removal from throwing.
    std::filesystem::remove(tmp, ec);
    return result;
}

}  // namespace

// Settles a received file: the request entry goes either way, and a failure also marks the hash as
// rejected, so request_room_bg_video skips it until the next reset.
void finish_video_transfer(IncomingVideo v, const std::string& from, std::shared_ptr<SharedState> st) {
    const std::string e = store_received(v);
    if (e.empty()) {
        // The guard is a temporary that ends with this statement, so the slower file work below
        // runs without the lock.
        lock_video_xfer_state()->requests.erase(v.hash);
        evict_video_cache(*st, v.hash);
        // Counted after the eviction, so the status shows what is really left, and before the
        // status lock is taken.
        const uint64_t n = count_cached_videos();
        st->room_bg.roombg_video.lock()->cached = n;
        if (debug()) base::log::info(kVideoTarget, "roombgv: xfer end from={} hash={} size={}", from, v.hash, v.size);
    } else {
        {
            auto x = lock_video_xfer_state();
            x->requests.erase(v.hash);
            x->rejected.insert(v.hash);
        }
        base::log::warn(kVideoTarget, "roombgv: xfer rejected from={} hash={} e={}", from, v.hash, e);
        st->room_bg.roombg_video.lock()->last_error = e;
    }
    // Raised on success and failure alike, and last, when the cache, the record and the status
    // already show the outcome.
    st->room_bg.roombg_generation.fetch_add(1);
}

}  // namespace mirun::app::room_bg
