/*
 * Drives libx264 directly for pictures whose quantizer the caller chooses one by one. open() fixes
 * every parameter once, and encode() then wraps the caller's planes without copying them, passes
 * the map of still blocks along and returns the bytes of that one picture. One thread and no
 * lookahead keep input and output in step, which is what lets the planes and the map be borrowed
 * only for the call.
 */
#include "encode/codec/x264_session.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string_view>

extern "C" {
#include <x264.h>
}

#include "base/log.hpp"
#include "encode/codec.hpp"

namespace mirun::encode {

// Owns the encoder handle: it is closed here even when open() gives up after creating the State,
// and a moved-from session has none to close.
struct X264Session::State {
    x264_t* encoder = nullptr;
    size_t blocks = 0;  // macroblocks in a picture
    ~State() {
        if (encoder) x264_encoder_close(encoder);
    }
};

namespace {

void log_line(void*, int level, const char* format, va_list args) {
    // x264's levels grow with detail, so this drops info and debug lines.
    if (level > X264_LOG_WARNING) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (level == X264_LOG_ERROR) base::log::error(kCodecTarget, "libx264: {}", text);
    else base::log::warn(kCodecTarget, "libx264: {}", text);
}

}  // namespace

X264Session::X264Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
X264Session::X264Session(X264Session&&) noexcept = default;
X264Session& X264Session::operator=(X264Session&&) noexcept = default;
X264Session::~X264Session() = default;

std::expected<X264Session, std::string> X264Session::open(uint32_t width, uint32_t height, uint32_t fps,
                                                          uint32_t longest_gap, int finest, int coarsest) {
    // 4:2:0 chroma has half the width and height, so both must be even: 1280x720 passes, 1279x720
    // is refused.
    if (width == 0 || height == 0 || width % 2 || height % 2)
        return std::unexpected("picture size " + std::to_string(width) + "x" + std::to_string(height));
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return std::unexpected("no ultrafast preset");
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    // One tick is one picture, so pts counts pictures: at 30 fps, pts 30 is one second in.
    p.i_timebase_num = 1;
    p.i_timebase_den = fps;
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    // longest_gap is in seconds: 30 fps and a gap of 10 allow 300 pictures from one key picture to
    // the next.
    p.i_keyint_max = static_cast<int>(fps * longest_gap);
    p.i_scenecut_threshold = 0;
    // Parameter sets come with each key picture, so a decoder can start at any of them.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.vui.b_fullrange = 1;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    // Every frame comes with its quantizer. A constant quantizer bounds the forced ones by its key
    // and its bidirectional offsets, so these span the range asked for.
    const int middle = (finest + coarsest) / 2;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = middle;
    // Six quantizer steps double the factor. For 20 to 40 the middle is 30 and both factors are
    // 2^(10/6), about 3.17, which x264 turns back into 30 - 10 = 20 and 30 + 10 = 40.
    p.rc.f_ip_factor = static_cast<float>(std::exp2((middle - finest) / 6.0));
    p.rc.f_pb_factor = static_cast<float>(std::exp2((coarsest - middle) / 6.0));
    p.analyse.b_mb_info = 1;
    p.analyse.b_mb_info_update = 0;
    p.i_log_level = X264_LOG_WARNING;
    p.pf_log = log_line;
    if (x264_param_apply_profile(&p, "baseline") < 0) return std::unexpected("no baseline profile");
    auto state = std::make_unique<State>();
    state->encoder = x264_encoder_open(&p);
    if (!state->encoder) return std::unexpected("x264_encoder_open failed");
    // Rounded up to whole macroblocks: 1920x1080 gives 120 * 68 = 8160, the last row being only
    // partly picture.
    state->blocks = size_t{(width + 15) / 16} * ((height + 15) / 16);
    return X264Session(std::move(state));
}

std::span<const uint8_t> X264Session::encode(const I420Planes& picture, int64_t pts, bool key, int qp,
                                             std::span<uint8_t> still) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = picture.y;
    in.img.plane[1] = picture.u;
    in.img.plane[2] = picture.v;
    in.img.i_stride[0] = picture.y_stride;
    in.img.i_stride[1] = picture.u_stride;
    in.img.i_stride[2] = picture.v_stride;
    in.i_pts = pts;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // x264 reads 0 here as no forced quantizer, hence the one added: qp 0 is sent as 1.
    in.i_qpplus1 = qp + 1;
    // Read while the frame is coded, which is over before this returns (no lookahead, no threads).
    static_assert(X264_MBINFO_CONSTANT == 1);
    // A map of another size, such as the empty one of an unwatched picture, is left out, and x264
    // then examines the blocks itself.
    in.prop.mb_info = still.size() == state_->blocks ? still.data() : nullptr;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(state_->encoder, &nals, &count, &in, &out);
    // The payloads of one frame lie one after another.
    if (size <= 0 || count <= 0 || !nals) return {};
    // The bytes belong to the encoder and last until its next call, so the caller must copy what
    // it keeps.
    return {nals[0].p_payload, static_cast<size_t>(size)};
}

}  // namespace mirun::encode
