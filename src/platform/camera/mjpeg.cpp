/*
 * Decodes one JPEG picture at a time with libavcodec and converts it to B, G, R, X with
 * libswscale. The constructor reports no failure; it leaves null pointers, which make decode_bgrx
 * return false. Frame, packet and scaler are reused between pictures.
 */
#include "platform/camera/mjpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace mirun::platform::camera {

MjpegDecoder::MjpegDecoder() {
    if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG)) {
        ctx_ = avcodec_alloc_context3(codec);
        if (ctx_ && avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

MjpegDecoder::~MjpegDecoder() {
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool MjpegDecoder::decode_bgrx(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                               std::vector<uint8_t>& out) {
    if (!ctx_ || !frame_ || !packet_ || size == 0 || size > INT32_MAX) return false;
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(size)) < 0) return false;
    // The copy gives the decoder the padding that av_new_packet allocates behind the data, which
    // libavcodec requires of its input.
    std::copy(data, data + size, packet_->data);
    if (avcodec_send_packet(ctx_, packet_) < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return false;
    if (frame_->width != static_cast<int>(width) || frame_->height != static_cast<int>(height)) return false;
    // The scaler is rebuilt only when the size or the decoded pixel format changes.
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                                frame_->width, frame_->height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    // out must already hold width * height * 4 bytes, since it is not resized here.
    uint8_t* dst[1] = {out.data()};
    int stride[1] = {static_cast<int>(width * 4)};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
    return true;
}

}  // namespace mirun::platform::camera
