#pragma once
// A recorded H.264 stream made at test time by FFmpeg's x264 (baseline), split into the access
// units the publishing side hands to write_sample.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/messages.hpp"

namespace mirun::rtc::testing {

using Nals = std::vector<std::vector<uint8_t>>;

// NAL units of an Annex-B buffer, start codes (3 or 4 bytes) removed.
inline Nals nal_units(const std::vector<uint8_t>& b) {
    Nals out;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                if (end > start && b[end - 1] == 0) --end;
                out.emplace_back(b.begin() + start, b.begin() + end);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) out.emplace_back(b.begin() + start, b.end());
    return out;
}

// Single-slice frames at 640x360, 30 a second, SPS/PPS before every IDR, an IDR each second;
// each unit with 4-byte start codes. Empty when FFmpeg fails.
inline std::vector<Bytes> recorded_stream(int frames) {
    auto dir = std::filesystem::temp_directory_path() / ("mirun-rtc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "stream.h264";
    std::string cmd = "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=30 -frames:v " +
                      std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -tune zerolatency -threads 1"
                      " -x264-params keyint=30:min-keyint=30:scenecut=0:repeat-headers=1 -f h264 -y " +
                      file.string();
    bool made = std::system(cmd.c_str()) == 0;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove_all(dir);
    if (!made) return {};
    // One access unit: the non-VCL units in front of one slice.
    std::vector<Bytes> aus;
    std::vector<uint8_t> cur;
    for (const auto& n : nal_units(data)) {
        cur.insert(cur.end(), {0, 0, 0, 1});
        cur.insert(cur.end(), n.begin(), n.end());
        uint8_t t = n[0] & 0x1F;
        if (t == 1 || t == 5) aus.push_back(std::make_shared<const std::vector<uint8_t>>(std::exchange(cur, {})));
    }
    return aus;
}

}  // namespace mirun::rtc::testing
