// A stand-in for the other programs on a streamer's machine, through the program's own Spout code:
//   spout_probe send NAME [W H]  a foreign sender showing a fixed pattern (320 x 180), until ended
//   spout_probe move NAME W H [bgra|rgba [W2 H2]] [stamp]
//                                a sender of a moving picture at 30 frames a second, until ended: a
//                                hue gradient, a white block bouncing along its top quarter and a
//                                grain over its bottom quarter that changes every frame, as much
//                                detail as a camera's picture makes an encoder spend; in R8G8B8A8
//                                with "rgba"; SIGUSR1 and SIGUSR2 restart the sender in the process
//                                (at W2 x H2 and back, when given); with "stamp" the wall clock of
//                                each picture in cells under the block (picture_stamp.mjs reads it)
//   spout_probe grab NAME FILE   one picture of a sender, written as a PAM file (RGB_ALPHA)
//   spout_probe hostile NAME     a sender that keeps rewriting its header to 4096 x 4096 and back,
//                                truncating its picture's block and growing it back, and holding
//                                its picture's mutex for long spells, until ended
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/spout.hpp"
#include "capture/spout_sender.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

// The left half transparent, the right half split into a red-orange top and a blue
// bottom, so a shifted, mirrored or channel-swapped copy shows.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t{w} * h * 4, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = w / 2; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            const bool top = y < h / 2;
            p[0] = top ? 30 : 230, p[1] = top ? 90 : 60, p[2] = top ? 240 : 20, p[3] = 255;  // B, G, R, A
        }
    return px;
}

int send(const char* name, uint32_t w = 320, uint32_t h = 180) {
    auto sender = mirun::capture::create_spout_sender(name, w, h);
    if (!sender) {
        std::fprintf(stderr, "send: %s\n", sender.error().c_str());
        return 1;
    }
    const auto px = pattern(w, h);
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    std::puts("sending");
    std::fflush(stdout);
    while (!stop) {
        if (auto ok = mirun::capture::upload_spout_frame(*sender, px); !ok)
            std::fprintf(stderr, "send: %s\n", ok.error().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// A sender of `format` (B8G8R8A8 or R8G8B8A8) under `name`.
std::expected<mirun::capture::SpoutSender, std::string> make_sender(const char* name, uint32_t w, uint32_t h,
                                                                    uint32_t format) {
    if (format == mirun::base::kFormatBgra) return mirun::capture::create_spout_sender(name, w, h);
    auto texture = mirun::capture::SpoutTexture::create(w, h, format);
    if (!texture) return std::unexpected(texture.error());
    auto reg = mirun::capture::register_sender(name, texture->handle(), w, h, format);
    if (!reg) return std::unexpected(reg.error());
    return mirun::capture::SpoutSender{std::move(*texture), std::move(*reg), w, h};
}

volatile std::sig_atomic_t restart = 0;  // 1: the old sender goes first; 2: the new one comes first

// The CRC-8 (polynomial 0x07) of a stamp's three bytes, most significant first.
uint8_t stamp_crc(uint32_t v) {
    uint8_t crc = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        crc ^= static_cast<uint8_t>(v >> shift);
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The wall clock's milliseconds modulo 2^24 and their CRC, 32 cells most significant first: two
// rows of 16 cells, each 1/18 of the width and 1/16 of the height, from 27 % of the height down,
// white for a 1. The layout is picture_stamp.mjs's, which reads it.
void paint_stamp(std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    const uint32_t v = static_cast<uint32_t>(ms) & 0xffffff, word = v << 8 | stamp_crc(v);
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t col = k % 16, row = k / 16;
        const uint32_t x0 = (1 + col) * w / 18, x1 = (2 + col) * w / 18;
        const uint32_t y0 = static_cast<uint32_t>((0.27 + row / 16.0) * h), y1 = static_cast<uint32_t>((0.27 + (row + 1) / 16.0) * h);
        const uint8_t c = (word >> (31 - k)) & 1 ? 255 : 0;
        for (uint32_t y = y0; y < y1 && y < h; ++y) {
            uint8_t* p = &px[(size_t{y} * w + x0) * 4];
            for (uint32_t x = x0; x < x1; ++x, p += 4) p[0] = p[1] = p[2] = c, p[3] = 255;
        }
    }
}

// The moving picture of w x h: a hue gradient, the block at frame i, the grain below, and the
// stamp when asked.
struct MovingPicture {
    uint32_t w, h;
    bool rgba, stamped;
    std::vector<uint8_t> hue, px;
    uint32_t seed = 0x9e3779b9;

    MovingPicture(uint32_t w_, uint32_t h_, bool rgba_, bool stamped_)
        : w(w_), h(h_), rgba(rgba_), stamped(stamped_), hue(size_t{w_} * 4), px(size_t{w_} * h_ * 4) {
        for (uint32_t x = 0; x < w; ++x) {
            const double s = 6.0 * x / w, f = s - static_cast<int>(s);
            const auto up = static_cast<uint8_t>(255 * f), down = static_cast<uint8_t>(255 * (1 - f));
            const uint8_t rgb[6][3] = {{255, up, 0}, {down, 255, 0}, {0, 255, up}, {0, down, 255}, {up, 0, 255}, {255, 0, down}};
            const auto* c = rgb[static_cast<int>(s) % 6];
            uint8_t* p = &hue[size_t{x} * 4];
            p[0] = rgba ? c[0] : c[2], p[1] = c[1], p[2] = rgba ? c[2] : c[0], p[3] = 255;
        }
    }

    const std::vector<uint8_t>& frame(uint64_t i) {
        const uint32_t block = std::max<uint32_t>(std::min(w, h) / 4, 2), travel = w > block ? w - block : 1;
        for (uint32_t y = 0; y < h; ++y) std::memcpy(&px[size_t{y} * w * 4], hue.data(), hue.size());
        const uint64_t at = (i * 8) % (2 * travel), x0 = at < travel ? at : 2 * travel - at;
        for (uint32_t y = 0; y < block && y < h; ++y) std::memset(&px[(size_t{y} * w + x0) * 4], 255, size_t{block} * 4);
        for (uint32_t y = h - h / 4; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                uint8_t* p = &px[(size_t{y} * w + x) * 4];
                const uint32_t k = 160 + (seed & 0x5f);
                for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * k / 255);
            }
        // Last, so the stamp is as near the upload as it can be.
        if (stamped) paint_stamp(px, w, h);
        return px;
    }
};

// SIGUSR1 restarts the sender in this process as an avatar program does when its output changes:
// released, then made again under the same name, at the other size when one is given; SIGUSR2
// makes the new one before the old one is released.
int move(const char* name, uint32_t w, uint32_t h, uint32_t format, uint32_t w2, uint32_t h2, bool stamped) {
    auto sender = make_sender(name, w, h, format);
    if (!sender) {
        std::fprintf(stderr, "move: %s\n", sender.error().c_str());
        return 1;
    }
    const bool rgba = format == mirun::base::kFormatRgba;
    MovingPicture picture(w, h, rgba, stamped);
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGUSR1, [](int) { restart = 1; });
    std::signal(SIGUSR2, [](int) { restart = 2; });
    std::puts("sending");
    std::fflush(stdout);
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop; ++i) {
        if (const int how = restart) {
            restart = 0;
            if (w2 && h2) std::swap(w, w2), std::swap(h, h2);
            std::optional<mirun::capture::SpoutSender> old(std::move(*sender));
            if (how == 1) old.reset();
            sender = make_sender(name, w, h, format);
            old.reset();
            if (!sender) {
                std::fprintf(stderr, "move: %s\n", sender.error().c_str());
                return 1;
            }
            picture = MovingPicture(w, h, rgba, stamped);
            std::printf("restarted %ux%u\n", w, h);
            std::fflush(stdout);
        }
        if (auto ok = mirun::capture::upload_spout_frame(*sender, picture.frame(i)); !ok)
            std::fprintf(stderr, "move: %s\n", ok.error().c_str());
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    return 0;
}

int grab(const char* name, const char* file) {
    auto info = mirun::capture::read_sender_info(name);
    if (!info) {
        std::fprintf(stderr, "grab: no sender %s\n", name);
        return 1;
    }
    // The program's own outputs may be larger than a layer takes.
    auto frame = mirun::capture::grab_to_staging(
        *info, {}, {mirun::capture::kMaxSenderSide, mirun::capture::kMaxSenderSide});
    if (!frame || frame->format != mirun::base::kFormatBgra ||
        frame->data.size() != size_t{frame->width} * frame->height * 4) {
        std::fprintf(stderr, "grab: %s\n", frame ? "not a BGRA picture" : frame.error().c_str());
        return 1;
    }
    std::FILE* out = std::fopen(file, "wb");
    if (!out) return 1;
    std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", frame->width,
                 frame->height);
    auto& d = frame->data;
    for (size_t i = 0; i < d.size(); i += 4) std::swap(d[i], d[i + 2]);
    std::fwrite(d.data(), 1, d.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}

int hostile(const char* name) {
    constexpr uint32_t w = 64, h = 64;
    constexpr size_t kMutexAt = 64;  // where the picture's block keeps its mutex
    auto sender = mirun::capture::create_spout_sender(name, w, h);
    auto info = sender ? mirun::capture::read_sender_info(name) : std::nullopt;
    auto view = info ? mirun::platform::shm::SharedMemoryBlock::open_existing(
                           mirun::capture::spout_texture_block_name(info->share_handle))
                     : std::nullopt;
    std::string path;
    std::error_code ec;
    if (view)
        for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
            if (e.path().filename().string().ends_with(mirun::capture::spout_texture_block_name(info->share_handle)))
                path = e.path();
    if (!view || path.empty()) {
        std::fprintf(stderr, "hostile: cannot set up %s\n", name);
        return 1;
    }
    const size_t whole = view->size();
    const auto put = [&](size_t at, uint32_t v) { std::memcpy(view->data() + at, &v, 4); };
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    (void)mirun::capture::upload_spout_frame(*sender, pattern(w, h));
    std::puts("sending");
    std::fflush(stdout);
    using clock = std::chrono::steady_clock;
    const auto busy_for = [](auto d, auto step) {
        for (auto end = clock::now() + d; !stop && clock::now() < end;) step();
    };
    for (unsigned round = 0; !stop; ++round) {
        using std::chrono::milliseconds;
        // As fast as it can, so a reader that trusts what it saw a moment ago is caught out.
        bool big = false;
        busy_for(milliseconds(300), [&] {
            big = !big;
            put(4, big ? 4096 : w);
            put(8, big ? 4096 : h);
        });
        put(4, w);
        put(8, h);
        bool cut = false;
        busy_for(milliseconds(300), [&] {
            cut = !cut;
            if (truncate(path.c_str(), cut ? 100 : static_cast<off_t>(whole)) != 0) return;
            if (!cut) {  // the block grows back as zeros
                put(0, 0x5854'524d);
                put(4, w);
                put(8, h);
            }
        });
        (void)!truncate(path.c_str(), static_cast<off_t>(whole));
        put(0, 0x5854'524d);
        put(4, w);
        put(8, h);
        (void)mirun::capture::upload_spout_frame(*sender, pattern(w, h));
        if (round % 2 == 0 && mirun::platform::shm::SharedMutex::lock(view->data() + kMutexAt, 100)) {
            std::this_thread::sleep_for(milliseconds(500));
            mirun::platform::shm::SharedMutex::unlock(view->data() + kMutexAt);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "send") == 0) return send(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "send") == 0) {
        const unsigned long w = std::strtoul(argv[3], nullptr, 10), h = std::strtoul(argv[4], nullptr, 10);
        if (w < 2 || h < 2 || w > 16384 || h > 16384) return 2;
        return send(argv[2], uint32_t(w), uint32_t(h));
    }
    const bool stamped = argc > 5 && std::strcmp(argv[argc - 1], "stamp") == 0;
    if (stamped) --argc;
    if ((argc == 5 || argc == 6 || argc == 8) && std::strcmp(argv[1], "move") == 0) {
        const unsigned long w = std::strtoul(argv[3], nullptr, 10), h = std::strtoul(argv[4], nullptr, 10);
        if (w < 2 || h < 2 || w > 16384 || h > 16384) return 2;
        uint32_t format = mirun::base::kFormatBgra;
        if (argc >= 6 && std::strcmp(argv[5], "rgba") == 0) format = mirun::base::kFormatRgba;
        else if (argc >= 6 && std::strcmp(argv[5], "bgra") != 0) return 2;
        unsigned long w2 = 0, h2 = 0;
        if (argc == 8) {
            w2 = std::strtoul(argv[6], nullptr, 10), h2 = std::strtoul(argv[7], nullptr, 10);
            if (w2 < 2 || h2 < 2 || w2 > 16384 || h2 > 16384) return 2;
        }
        return move(argv[2], uint32_t(w), uint32_t(h), format, uint32_t(w2), uint32_t(h2), stamped);
    }
    if (stamped) return 2;
    if (argc == 4 && std::strcmp(argv[1], "grab") == 0) return grab(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "hostile") == 0) return hostile(argv[2]);
    std::fprintf(stderr, "usage: spout_probe send NAME [W H] | move NAME W H [bgra|rgba [W2 H2]] [stamp] | grab NAME FILE | hostile NAME\n");
    return 2;
}
