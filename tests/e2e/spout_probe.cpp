// A stand-in for the other programs on a streamer's machine, through the program's own Spout code:
//   spout_probe send NAME [W H]  a foreign sender showing a fixed pattern (320 x 180), until ended
//   spout_probe grab NAME FILE   one picture of a sender, written as a PAM file (RGB_ALPHA)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int grab(const char* name, const char* file) {
    auto info = mirun::capture::read_sender_info(name);
    if (!info) {
        std::fprintf(stderr, "grab: no sender %s\n", name);
        return 1;
    }
    auto frame = mirun::capture::grab_to_staging(*info);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "send") == 0) return send(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "send") == 0) {
        const unsigned long w = std::strtoul(argv[3], nullptr, 10), h = std::strtoul(argv[4], nullptr, 10);
        if (w < 2 || h < 2 || w > 4096 || h > 4096) return 2;
        return send(argv[2], uint32_t(w), uint32_t(h));
    }
    if (argc == 4 && std::strcmp(argv[1], "grab") == 0) return grab(argv[2], argv[3]);
    std::fprintf(stderr, "usage: spout_probe send NAME [W H] | grab NAME FILE\n");
    return 2;
}
