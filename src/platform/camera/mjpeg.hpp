#pragma once
// Motion-JPEG pictures from a camera decoded to B, G, R, X rows.
#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace mirun::platform::camera {

class MjpegDecoder {
public:
    MjpegDecoder();
    ~MjpegDecoder();
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;
    // False when the picture does not decode to width x height.
    bool decode_bgrx(const uint8_t* data, size_t size, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
};

}  // namespace mirun::platform::camera
