#pragma once
// Small H.264 MP4 files made at test time with the ffmpeg program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mirun::app::room_bg::testing {

// `args` go between the generated test source and the output path.
inline bool make_video(const std::filesystem::path& out, const std::string& size, double seconds, int fps,
                       const std::string& args = "-c:v libx264 -pix_fmt yuv420p -g 10") {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + size +
                            ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds) + " " + args +
                            " '" + out.string() + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace mirun::app::room_bg::testing
