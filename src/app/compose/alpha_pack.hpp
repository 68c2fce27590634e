#pragma once
// AlphaPack: a w x 2h frame carrying a canvas of w x h through video that has no transparency,
// colour premultiplied over black above, alpha as grey below. This holds the packing and
// unpacking on the CPU, the record of which peers can unpack, and the room's decision to pack.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::app {

struct SharedState;

bool alpha_pack_wanted(SharedState& state);
void decide_alpha_pack(SharedState& state);
void decide_alpha_pack_at(SharedState& state, std::chrono::steady_clock::time_point now);

void add_alpha_pack_peer(SharedState& state, const std::string& user_id);
void sync_alpha_pack_peers(SharedState& state, const std::vector<std::string>& user_ids);
void set_alpha_pack_capability(SharedState& state, const std::string& user_id, bool capable);
void mark_alpha_pack_peer_gone(SharedState& state, const std::string& user_id);
void remove_alpha_pack_peer(SharedState& state, const std::string& user_id);
void remove_alpha_pack_peer_if_gone(SharedState& state, const std::string& user_id);
void reset_alpha_pack(SharedState& state);

// Unpacking per grey level: the corrected alpha byte and colour / alpha for every colour byte,
// computed once in single precision exactly as the per-pixel rule would.
struct AlphaUnpackTables {
    std::array<uint8_t, 256> alpha{};
    std::array<std::array<uint8_t, 256>, 256> colour{};
    AlphaUnpackTables();
};
const AlphaUnpackTables& alpha_unpack_tables();

// One packed texel (either byte order, alpha byte ignored) and the grey below it as straight
// colour with its alpha, in the same byte order.
inline uint32_t unpack_alpha_texel(const AlphaUnpackTables& tab, uint32_t colour, uint8_t grey) {
    const auto& col = tab.colour[grey];
    return uint32_t{col[colour & 255]} | uint32_t{col[(colour >> 8) & 255]} << 8 |
           uint32_t{col[(colour >> 16) & 255]} << 16 | uint32_t{tab.alpha[grey]} << 24;
}

// Straight colour again, in the packed frame's format.
base::VideoFrame unpack_alpha_cpu(const base::VideoFrame& packed);
// The packed frame of a straight-alpha canvas (w x h rows, 4 bytes a pixel, either byte order;
// the output keeps it). Rows are written into `out`, resized to w x 2h.
void pack_alpha_cpu(std::span<const uint8_t> canvas, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
// Rows [row_begin, row_end) of the same, into `out` already sized w x 2h, so bands of rows can be
// packed on several threads.
void pack_alpha_rows(std::span<const uint8_t> canvas, uint32_t width, uint32_t height, uint32_t row_begin,
                     uint32_t row_end, std::span<uint8_t> out);

}  // namespace mirun::app
