/*
 * Decides whether the sent picture carries its transparency as a grey copy below the colours, and
 * packs and unpacks such pictures on the CPU. The peer functions only keep records, under one
 * lock, of who is present and who can read the packed form. They decide nothing themselves, so
 * decide_alpha_pack has to run after a change, and again once time has passed, for pack_requested
 * to follow. A packed picture has twice the canvas height: colours in the upper half, grey in the
 * lower.
 */
#include "app/compose/alpha_pack.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "app/config/config.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "encode/codec/alpha_unpack.hpp"
#include "encode/codec/bgra_to_i420.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::compositor";

}  // namespace

bool alpha_pack_wanted(SharedState& state) {
    if (!config::alpha_pack_enabled()) return false;
    if (!config::composite_send_enabled()) return false;
    if (!config::inproc_codec_enabled()) return false;
    // A recorded packing failure keeps the wish off, and reset_alpha_pack does not clear it.
    return !state.compose.pack_failed.load();
}

void decide_alpha_pack(SharedState& state) { decide_alpha_pack_at(state, Clock::now()); }

// Takes the time as an argument because the answer depends on how long a peer has been unknown.
void decide_alpha_pack_at(SharedState& state, Clock::time_point now) {
    if (!config::alpha_pack_enabled()) return;
    std::vector<PeerCapability> peers;
    {
        // The records are copied so that the lock is not held while deciding, and so that the
        // override below changes the copies only.
        auto rec = state.compose.alpha_pack_state.lock();
        for (const auto& [id, cap] : rec->peers) peers.push_back(cap);
    }
    if (config::alpha_pack_assume_peers())
        for (auto& p : peers) p.kind = AlphaPackCapability::capable;

    bool was = state.compose.pack_requested.load();
    bool wanted = alpha_pack_wanted(state);
    bool active = state.compose.send_composite_active.load();
    bool sharing = state.capture.share_on.load();

    bool decision;
    size_t capable = 0, unknown = 0;
    for (const auto& p : peers) {
        capable += p.kind == AlphaPackCapability::capable;
        unknown += p.kind == AlphaPackCapability::unknown;
    }
    if (sharing || !active || !wanted || peers.empty()) {
        decision = false;
    } else {
        bool off = false, open = false;
        // One peer that cannot unpack turns packing off for all. An unknown peer keeps the present
        // choice for its first second: seen 0.4 s ago it changes nothing, at 1.0 s it counts as
        // unable.
        for (const auto& p : peers) {
            if (p.kind == AlphaPackCapability::not_capable) off = true;
            else if (p.kind == AlphaPackCapability::unknown) {
                if (now - p.first_seen >= std::chrono::seconds(1)) off = true;
                else open = true;  // waiting for its name card
            }
        }
        decision = off ? false : (open ? was : true);
    }
    // Stores and logs only a change, so frequent calls do not fill the log.
    if (decision == was) return;
    state.compose.pack_requested.store(decision);
    base::log::info(kTarget, "alpha pack 判定: want={} peers={} capable={} unknown={}", decision, peers.size(), capable,
                    unknown);
}

void add_alpha_pack_peer(SharedState& state, const std::string& user_id) {
    auto rec = state.compose.alpha_pack_state.lock();
    auto [it, inserted] = rec->peers.try_emplace(user_id, PeerCapability{AlphaPackCapability::unknown, Clock::now(), false});
    // A returning peer keeps its known capability and its first_seen, so the one-second wait does
    // not start over.
    if (!inserted) it->second.gone = false;
}

void sync_alpha_pack_peers(SharedState& state, const std::vector<std::string>& user_ids) {
    auto now = Clock::now();
    auto rec = state.compose.alpha_pack_state.lock();
    // Missing peers are only marked, not erased; remove_alpha_pack_peer_if_gone drops them later
    // unless they are back by then.
    for (auto& [id, cap] : rec->peers)
        if (std::find(user_ids.begin(), user_ids.end(), id) == user_ids.end()) cap.gone = true;
    for (const auto& id : user_ids) {
        auto [it, inserted] = rec->peers.try_emplace(id, PeerCapability{AlphaPackCapability::unknown, now, false});
        if (!inserted) it->second.gone = false;
    }
}

void set_alpha_pack_capability(SharedState& state, const std::string& user_id, bool capable) {
    auto rec = state.compose.alpha_pack_state.lock();
    // Creates the record if the capability arrives before the peer was added; a later add finds it
    // and keeps the answer.
    auto& cap = rec->peers[user_id];
    cap.kind = capable ? AlphaPackCapability::capable : AlphaPackCapability::not_capable;
}

void mark_alpha_pack_peer_gone(SharedState& state, const std::string& user_id) {
    auto rec = state.compose.alpha_pack_state.lock();
    if (auto it = rec->peers.find(user_id); it != rec->peers.end()) it->second.gone = true;
}

void remove_alpha_pack_peer(SharedState& state, const std::string& user_id) {
    state.compose.alpha_pack_state.lock()->peers.erase(user_id);
}

void remove_alpha_pack_peer_if_gone(SharedState& state, const std::string& user_id) {
    auto rec = state.compose.alpha_pack_state.lock();
    // The mark is checked under the same lock as the erase, so a peer that was added again in the
    // meantime stays.
    if (auto it = rec->peers.find(user_id); it != rec->peers.end() && it->second.gone) rec->peers.erase(it);
}

void reset_alpha_pack(SharedState& state) {
    state.compose.alpha_pack_state.lock()->peers.clear();
    state.compose.pack_requested.store(false);
    state.session.publish_packed.store(false);
}

// Works out every pair of grey and colour once, 256 by 256, so that unpacking a pixel is only
// table reads. The grey comes first in the index, which lets a pixel fetch one row for its three
// colours.
AlphaUnpackTables::AlphaUnpackTables() {
    for (int m = 0; m < 256; ++m) {
        const float a = encode::unpacked_alpha(m);
        alpha[m] = encode::unpacked_alpha_byte(a);
        for (int c = 0; c < 256; ++c) colour[m][c] = encode::unpacked_colour(c, a);
    }
}

const AlphaUnpackTables& alpha_unpack_tables() {
    // Built on the first call; the language makes this initialization happen once even with
    // several threads.
    static const AlphaUnpackTables t;
    return t;
}

base::VideoFrame unpack_alpha_cpu(const base::VideoFrame& packed) {
    const auto& tab = alpha_unpack_tables();
    uint32_t w = packed.width;
    // An odd height rounds down, so 5 rows give 2, and the result has at least one row.
    uint32_t h = std::max<uint32_t>(packed.height / 2, 1);
    base::VideoFrame out;
    out.width = w;
    out.height = h;
    out.format = packed.format;
    size_t half = size_t{w} * 4 * h;
    out.data.assign(half, 0);
    const size_t n = packed.data.size();
    const uint8_t* src = packed.data.data();
    uint8_t* dst = out.data.data();
    // For short data, counts the bytes whose whole grey pixel exists. With half = 8 and n = 15
    // this gives 4, one pixel. The test against half + 3 keeps the unsigned subtraction from
    // wrapping, and pixels left out stay zero.
    size_t full = n >= half * 2 ? half : (n > half + 3 ? n - half - 3 : 0);  // pixels whose grey exists
    for (size_t i = 0; i < full && i < half; i += 4) {
        const auto& col = tab.colour[src[half + i + 1]];
        dst[i] = col[src[i]];
        dst[i + 1] = col[src[i + 1]];
        dst[i + 2] = col[src[i + 2]];
        dst[i + 3] = tab.alpha[src[half + i + 1]];
    }
    return out;
}

// Both spans cover the whole picture, not just the given rows, so separate row ranges can be
// packed independently. With width 2 and height 3, row 1 writes its colours at byte 8 and its grey
// at 24 + 8 = 32.
void pack_alpha_rows(std::span<const uint8_t> canvas, uint32_t width, uint32_t height, uint32_t row_begin,
                     uint32_t row_end, std::span<uint8_t> out) {
    const size_t row = size_t{width} * 4, half = row * height;
    row_end = std::min(row_end, height);
    if (row_begin >= row_end || out.size() < half * 2) return;
    // A short canvas is cut to whole pixels and its last row may be partial: 14 bytes become 12,
    // so with 8-byte rows the second row packs one pixel.
    const size_t end = std::min(row * row_end, canvas.size() & ~size_t{3});
    for (size_t at = row * row_begin; at < end; at += row) {
        const auto pixels = static_cast<uint32_t>(std::min(row, end - at) / 4);
        encode::pack_alpha_row(canvas.data() + at, pixels, out.data() + at, out.data() + half + at);
    }
}

void pack_alpha_cpu(std::span<const uint8_t> canvas, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    // Sized for both halves first, since pack_alpha_rows writes nothing into a smaller buffer.
    out.resize(size_t{width} * 4 * height * 2);
    pack_alpha_rows(canvas, width, height, 0, height, out);
}

}  // namespace mirun::app
