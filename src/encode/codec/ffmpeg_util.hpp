/*
 * Deleters that let unique_ptr own FFmpeg's C objects, so that each is released by its matching
 * call when the handle is reset or leaves scope. The handles can be moved but not copied, and an
 * empty one calls nothing.
 */
#pragma once
// Internal to the codec layer: owning handles for FFmpeg objects and small shared steps.
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "encode/codec.hpp"

namespace mirun::encode::detail {

struct CtxFree {
    // FFmpeg nulls the pointer whose address it gets; here that is only the by-value parameter.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct BsfFree {
    void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// Gives up one reference; the buffer itself goes with its last one.
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CtxFree>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

}  // namespace mirun::encode::detail
