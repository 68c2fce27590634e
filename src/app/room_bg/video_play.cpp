/*
 * Decides which cached background video should be showing and decodes it on a detached thread into
 * a shared frame slot. The tick is meant to be called repeatedly: it compares the wanted hash with
 * the playing one, starts or stops a player, drops stalled receives and asks for offered videos.
 * Starting and stopping both raise the player epoch, and a player ends once the epoch differs from
 * the number it was given. Frames are written under the slot lock after an epoch check, so a
 * replaced player can't put an old picture back.
 */
#include "app/room_bg/video_play.hpp"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/room_bg/video_meta.hpp"
#include "app/room_bg/video_xfer.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/bg_video.hpp"

namespace mirun::app::room_bg {

namespace {

bool debug() { return config::roombg_debug_enabled(); }

// One hash for the whole process, kept outside SharedState: the video that last failed to play.
// Without it the tick would start the same broken file again on each call.
base::Locked<std::string>& failed_video_hash() {
    static base::Locked<std::string> cell;
    return cell;
}

}  // namespace

std::optional<std::string> wanted_room_bg_video(SharedState& st) {
    if (!config::roombg_video_enabled()) return std::nullopt;
    // Copied out so that this lock is released before the calls below take others.
    const std::string owner = *st.room_bg.roombg_current.lock();
    if (owner.empty()) return std::nullopt;
    auto hash = selected_video_of(st, owner);
    if (!hash || !video_owner_accepted(st, owner) || !video_cached(*hash)) return std::nullopt;
    return hash;
}

void stop_room_bg_video(SharedState& st) {
    // Raised before the slot is cleared. A player that wrote earlier has its frame erased here,
    // and one that gets the slot lock later sees the new epoch and leaves.
    st.room_bg.roombg_player_epoch.fetch_add(1);
    st.room_bg.roombg_video_frame.lock()->reset();
    {
        auto s = st.room_bg.roombg_video.lock();
        s->playing_hash.clear();
        s->decoder.clear();
    }
    if (debug()) base::log::info(kVideoTarget, "roombgv: play stop");
}

void stop_room_bg_video_if_playing(SharedState& st) {
    // The lock taken in the condition is released before the call, which locks the same cell
    // again.
    if (!st.room_bg.roombg_video.lock()->playing_hash.empty()) stop_room_bg_video(st);
}

void report_play_failure(SharedState& st, uint64_t epoch, const std::string& hash, const std::string& err) {
    // Checked under the slot lock, as the player's writes are, so a player started meanwhile is
    // never marked failed.
    {
        auto slot = st.room_bg.roombg_video_frame.lock();
        if (epoch != st.room_bg.roombg_player_epoch.load()) return;
        slot->reset();
    }
    base::log::warn(kVideoTarget, "roombgv: play failed hash={} err={}", hash, err);
    *failed_video_hash().lock() = hash;
    auto s = st.room_bg.roombg_video.lock();
    // Checked again because the slot lock was released in between: a player started since then has
    // put its own hash here, and that must not be cleared.
    if (epoch != st.room_bg.roombg_player_epoch.load()) return;
    s->playing_hash.clear();
    s->decoder.clear();
    s->last_error = err;
}

void request_offered_videos(SharedState& st) {
    if (!config::roombg_video_enabled()) return;
    std::vector<std::string> owners;
    // The ids are copied so that the candidates lock isn't held while the requests are made.
    for (const auto& [id, _] : *st.room_bg.roombg_candidates.lock()) owners.push_back(id);
    for (const auto& o : owners) request_room_bg_video(st, o);
}

// The argument only picks the branch. The check at the end reads the remembered policy, so the
// caller must store the new one first. Under "block" the user's own video goes on playing, as
// video_owner_accepted lets their id through.
void block_room_bg_video(SharedState& st, const std::string& policy) {
    if (policy != "block") return request_offered_videos(st);
    size_t dropped = 0;
    {
        auto x = lock_video_xfer_state();
        dropped = x->incoming.size();
        x->incoming.clear();
        x->requests.clear();
    }
    if (dropped > 0 && debug()) base::log::info(kVideoTarget, "roombgv: xfer abort (block) dropped={}", dropped);
    if (!st.room_bg.roombg_video.lock()->playing_hash.empty() && !wanted_room_bg_video(st)) stop_room_bg_video(st);
}

void roombg_video_tick(std::shared_ptr<SharedState> st) {
    const auto wanted = wanted_room_bg_video(*st);
    std::string noted;
    {
        auto f = failed_video_hash().lock();
        // The note lasts only while the same video stays wanted. If X fails, later ticks skip it;
        // once Y or nothing is wanted the note is cleared, and choosing X again gives it another
        // try.
        if (!wanted || *wanted != *f) f->clear();
        noted = *f;
    }
    const std::optional<std::string> target = wanted && *wanted == noted ? std::nullopt : wanted;
    // Scans the folder, so it is done before the state lock is taken.
    const uint64_t cached = count_cached_videos();
    std::string playing;
    {
        auto s = st->room_bg.roombg_video.lock();
        s->cached = cached;
        playing = s->playing_hash;
    }
    if (!target) {
        if (!playing.empty()) stop_room_bg_video(*st);
    } else if (*target != playing) {
        // fetch_add returns the old value, so adding 1 gives the number this player owns. A player
        // still running sees the change and ends by itself; nothing waits for it.
        const uint64_t epoch = st->room_bg.roombg_player_epoch.fetch_add(1) + 1;
        st->room_bg.roombg_video_frame.lock()->reset();
        {
            auto s = st->room_bg.roombg_video.lock();
            // Set before the thread starts, so the next tick finds the target already playing and
            // doesn't start a second player. A failed start clears it through report_play_failure.
            s->playing_hash = *target;
            s->decoder.clear();
            s->frames = s->loops = s->order_violations = s->max_gap_ms = 0;
        }
        // The thread holds its own shared_ptr, which keeps the state alive after the detach.
        auto t = base::spawn_thread("roombg-video", [st, epoch, h = *target] { room_bg_video_player(st, epoch, h); });
        if (t)
            t->detach();
        else
            report_play_failure(*st, epoch, *target, "io");
    }
    bool expired = false;
    {
        auto x = lock_video_xfer_state();
        const auto now = video_clock_now();
        // The cast drops fractions, so a receive expires after 20 seconds of silence: 19.9 counts
        // as 19 and stays. The second test caps the whole duration, so a sender can't hold a slot
        // open with slow chunks.
        expired = std::erase_if(x->incoming, [&](const auto& kv) {
                      return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.last_chunk).count() > 19 ||
                             now - kv.second.opened >= kMaxReceiveTime;
                  }) > 0;
    }
    if (expired) {
        base::log::warn(kVideoTarget, "roombgv: xfer abort (timeout)");
        st->room_bg.roombg_video.lock()->last_error = "timeout";
    }
    request_offered_videos(*st);
}

void room_bg_video_player(std::shared_ptr<SharedState> st, uint64_t epoch, std::string hash) {
    auto path = video_cache_path(hash);
    if (!path) return report_play_failure(*st, epoch, hash, "io");
    if (auto p = encode::probe_background_video(path->string()); !p)
        return report_play_failure(*st, epoch, hash, std::string(encode::to_string(p.error())));
    // Only the software decoder runs here; the compositor's GL device decodes nothing.
    auto player = encode::BgVideoPlayer::open(path->string());
    if (!player) return report_play_failure(*st, epoch, hash, std::string(encode::to_string(player.error())));
    const char* decoder = player->is_hardware() ? "hw" : "sw";
    if (debug()) base::log::info(kVideoTarget, "roombgv: play start (decoder={}) hash={}", decoder, hash);
    std::error_code ec;
    // Marks the video as just played, which puts it last in line for eviction. A failure here is
    // ignored, as it affects only that order.
    std::filesystem::last_write_time(*path, std::filesystem::file_time_type::clock::now(), ec);
    const auto interval = encode::frame_interval(*player);
    auto deadline = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> prev;
    while (st->room_bg.roombg_player_epoch.load() == epoch) {
        // Decoded before its time and shown at it, so a slow picture or the loop's restart costs
        // slack rather than showing up as a gap.
        auto frame = player->next_frame();
        if (!frame) return report_play_failure(*st, epoch, hash, std::string(encode::to_string(frame.error())));
        // A late frame moves the schedule instead of causing a burst to catch up. With a 100 ms
        // interval, a frame due at 300 but ready at 450 is shown at once, and the next is due at
        // 550, not 400.
        if (const auto now = std::chrono::steady_clock::now(); now >= deadline)
            deadline = now;
        else
            std::this_thread::sleep_until(deadline);
        {
            auto slot = st->room_bg.roombg_video_frame.lock();
            // The epoch may have changed during the decode or the sleep, so it is read again with
            // the slot locked, just before the write.
            if (st->room_bg.roombg_player_epoch.load() != epoch) break;
            *slot = std::move(*frame);
        }
        const auto t = std::chrono::steady_clock::now();
        // The first frame has no predecessor and counts as a gap of 0, so start-up time doesn't
        // enter the maximum.
        const uint64_t gap = prev ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - *prev).count()) : 0;
        prev = t;
        {
            auto s = st->room_bg.roombg_video.lock();
            // An earlier error stays visible until the new player has actually shown a picture;
            // the tick set the frame count to 0 for this.
            if (s->frames == 0) s->last_error.clear();
            ++s->frames;
            s->loops = player->loops();
            s->order_violations = player->order_violations();
            s->max_gap_ms = std::max(s->max_gap_ms, gap);
            if (s->decoder != decoder) s->decoder = decoder;
        }
        deadline += interval;
    }
}

}  // namespace mirun::app::room_bg
