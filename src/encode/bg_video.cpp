/*
 * Accepts or refuses short H.264 MP4 files, copies their video stream into a fresh MP4, and plays
 * one in an endless loop as BGRA pictures. Probing, importing and opening a player share
 * check_file, which hands on the still open input together with what it measured. Import checks
 * the source, remuxes it and then probes the result. In the player, next_frame reads packets,
 * decode_step turns them into queue entries, and the end of the file adds a marker entry before
 * the input is rewound. Player state lives in Impl without a lock, so calls on one player must not
 * overlap.
 */
#include "encode/bg_video.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "encode/codec.hpp"
#include "encode/codec/decoder_impl.hpp"

namespace mirun::encode {

namespace fs = std::filesystem;
using Err = BgVideoError;

std::string_view to_string(BgVideoError e) {
    switch (e) {
        case Err::open_failed: return "open-failed";
        case Err::no_video: return "no-video";
        case Err::not_h264: return "not-h264";
        case Err::bad_pixfmt: return "bad-pixfmt";
        case Err::too_large: return "too-large";
        case Err::too_long: return "too-long";
        case Err::too_big: return "too-big";
        case Err::io: return "io";
        case Err::decode_failed: return "decode-failed";
    }
    return "io";
}

namespace {

// avformat_close_input nulls the pointer it is given; here that is the local copy, which is enough
// because unique_ptr drops its own.
struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

// Opens the file and reads its streams, refusing containers whose demuxer does not list "mp4". The
// raw pointer goes to InputPtr only after a successful open, since FFmpeg frees the context itself
// when opening fails.
std::expected<InputPtr, Err> open_bg_input(const std::string& path) {
    init_ffmpeg_logging();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::unexpected(Err::open_failed);
    InputPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return std::unexpected(Err::open_failed);
    std::string_view names = in->iformat && in->iformat->name ? in->iformat->name : "";
    bool mp4 = false;
    // The demuxer name can be a comma-separated list, so whole items are compared. For
    // "mov,mp4,m4a" the pieces start at 0, 4 and 8; then at becomes 12, past the length 11, and
    // the loop ends. An empty name gives one empty piece and no match.
    for (size_t at = 0; at <= names.size();) {
        size_t comma = names.find(',', at);
        if (comma == std::string_view::npos) comma = names.size();
        mp4 |= names.substr(at, comma - at) == "mp4";
        at = comma + 1;
    }
    if (!mp4) return std::unexpected(Err::open_failed);
    return in;
}

// Returns the index of the first H.264 stream, even when another video stream precedes it. Cover
// art is stored as a video stream too, so attached pictures are skipped and a file with nothing
// else counts as no_video.
std::expected<int, Err> find_h264_stream(AVFormatContext& in) {
    bool saw_video = false;
    for (unsigned i = 0; i < in.nb_streams; ++i) {
        const AVStream* s = in.streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (s->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        saw_video = true;
        if (s->codecpar->codec_id == AV_CODEC_ID_H264) return static_cast<int>(i);
    }
    return std::unexpected(saw_video ? Err::not_h264 : Err::no_video);
}

struct Checked {
    InputPtr in;
    int stream = 0;
    BgVideoInfo info;
};

// The probe's checks in their order; the open input is kept for the caller.
std::expected<Checked, Err> check_file(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(Err::open_failed);
    // too_large is about bytes; too_big below is about picture dimensions.
    if (size > kBgVideoMaxBytes) return std::unexpected(Err::too_large);
    auto in = open_bg_input(path);
    if (!in) return std::unexpected(in.error());
    auto idx = find_h264_stream(**in);
    if (!idx) return std::unexpected(idx.error());
    const AVStream* s = (*in)->streams[*idx];
    const AVCodecParameters* p = s->codecpar;
    // Each side has its own limit, so a 1080x1920 portrait video is refused as well.
    if (p->width < 1 || p->width > 1920 || p->height < 1 || p->height > 1080) return std::unexpected(Err::too_big);
    if (p->format != AV_PIX_FMT_YUV420P && p->format != AV_PIX_FMT_YUVJ420P) return std::unexpected(Err::bad_pixfmt);
    int64_t dur_ms = 0;
    if (s->duration >= 1 && s->time_base.den >= 1) {
        // The product is taken in 128 bits because duration times 1000 could overflow 64. A
        // duration of 150,000 in units of 1/15,000 s gives 10,000 ms; fractions of a millisecond
        // are cut off.
        __int128 v = static_cast<__int128>(s->duration) * s->time_base.num * 1000 / s->time_base.den;
        dur_ms = static_cast<int64_t>(v);
    } else {
        // Without a stream duration the container's is used, which FFmpeg gives in microseconds.
        // Its "unknown" value is negative and becomes 0, which the next check reports as too_long.
        dur_ms = std::max<int64_t>((*in)->duration / 1000, 0);
    }
    if (dur_ms < 1 || dur_ms > 30'000) return std::unexpected(Err::too_long);
    double fps = s->avg_frame_rate.den >= 1 ? double(s->avg_frame_rate.num) / s->avg_frame_rate.den : 0;
    // A missing or unusable rate becomes 30, and others are held to 1 to 60, so 120 is reported as
    // 60. frame_interval divides by this value and relies on it not being zero.
    fps = std::isfinite(fps) && fps > 0 ? std::clamp(fps, 1.0, 60.0) : 30.0;
    // Moving the InputPtr leaves the context where it is, so p can still be read on the next line.
    Checked c{std::move(*in), *idx, {}};
    c.info = {fps, size, static_cast<uint32_t>(p->width), static_cast<uint32_t>(p->height), uint64_t(dur_ms)};
    return c;
}

// Compares the text and the path form first, then the resolved paths, which sees through symlinks
// and "..". If either path cannot be resolved, for example because the target does not exist yet,
// they count as different.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b || fs::path(a) == fs::path(b)) return true;
    std::error_code e1, e2;
    auto ca = fs::canonical(a, e1), cb = fs::canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

// Copies the packets of the chosen stream, without decoding, from where check_file left the input.
// A failure can leave a partial file at dst, which the caller removes.
std::expected<void, Err> remux(Checked& src, const std::string& dst) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", dst.c_str()) < 0 || !raw) return std::unexpected(Err::io);
    struct OutClose {
        void operator()(AVFormatContext* c) const {
            // The file handle is closed first because freeing the context does not close it; pb is
            // still null if avio_open failed.
            if (c->pb) avio_closep(&c->pb);
            avformat_free_context(c);
        }
    };
    std::unique_ptr<AVFormatContext, OutClose> out(raw);
    if (avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE) < 0) return std::unexpected(Err::io);
    AVStream* os = avformat_new_stream(out.get(), nullptr);
    if (!os) return std::unexpected(Err::io);
    const AVStream* is = src.in->streams[src.stream];
    if (avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) return std::unexpected(Err::io);
    // A tag taken from the source may not suit the new container; 0 lets the muxer choose one.
    os->codecpar->codec_tag = 0;
    // This is only a request: writing the header may change the output time base, which is why
    // packets are rescaled below. If 1/30 became 1/90000, timestamp 3 would become 9000.
    os->time_base = is->time_base;
    if (avformat_write_header(out.get(), nullptr) < 0) return std::unexpected(Err::io);
    detail::PacketPtr pkt(av_packet_alloc());
    if (!pkt) return std::unexpected(Err::io);
    int r = 0;
    while ((r = av_read_frame(src.in.get(), pkt.get())) >= 0) {
        if (pkt->stream_index != src.stream) {
            // Skipped packets must be released here, while av_interleaved_write_frame takes over
            // the reference of those it is given.
            av_packet_unref(pkt.get());
            continue;
        }
        if (pkt->size <= 0) return std::unexpected(Err::io);
        av_packet_rescale_ts(pkt.get(), is->time_base, os->time_base);
        // The byte position belonged to the source file and means nothing in the new one.
        pkt->pos = -1;
        pkt->stream_index = 0;
        if (av_interleaved_write_frame(out.get(), pkt.get()) < 0) return std::unexpected(Err::io);
    }
    // av_read_frame also ends the loop on a read error; only a true end of file counts as a
    // complete copy.
    if (r != AVERROR_EOF) return std::unexpected(Err::io);
    if (av_write_trailer(out.get()) < 0) return std::unexpected(Err::io);
    return {};
}

}  // namespace

std::expected<BgVideoInfo, BgVideoError> probe_background_video(const std::string& path) {
    auto c = check_file(path);
    if (!c) return std::unexpected(c.error());
    return c->info;
}

std::expected<BgVideoInfo, BgVideoError> import_background_video(const std::string& src, const std::string& dst) {
    // This must come before any use of fail, which deletes dst and would otherwise delete the
    // source.
    if (same_file(src, dst)) return std::unexpected(Err::io);
    auto fail = [&](Err e) -> std::expected<BgVideoInfo, BgVideoError> {
        std::error_code ec;
        fs::remove(dst, ec);
        return std::unexpected(e);
    };
    auto c = check_file(src);
    if (!c) return fail(c.error());
    if (auto r = remux(*c, dst); !r) return fail(r.error());
    // remux has closed the output by now, so this checks the finished file, and the returned size
    // is that of the copy.
    auto out = probe_background_video(dst);
    if (!out) return fail(out.error());
    return out;
}

// ---- player ----

struct BgVideoPlayer::Impl {
    std::string path;
    InputPtr in;
    int stream = 0;
    AVCodecParameters* params = nullptr;
    std::optional<Decoder> decoder;
    // One step of playback: a picture with its timestamp if known, or the marker that ends a pass.
    struct Entry {
        std::optional<BgFrame> frame;  // none: a loop marker
        std::optional<int64_t> ts;
    };
    std::deque<Entry> queue;
    BgVideoInfo info;
    std::optional<int64_t> last_ts;
    // since_loop counts the pictures decoded since the last marker was queued; loops rises only
    // when a marker is taken out.
    uint64_t loops = 0, order_violations = 0, since_loop = 0;
    detail::PacketPtr pkt{av_packet_alloc()};

    ~Impl() { avcodec_parameters_free(&params); }

    // Picture buffers handed out before: one nobody else holds any more is written again, which
    // saves the page faults and zeroing of a fresh 8 MB buffer for every 1080p picture.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> pool;
    static constexpr size_t kPoolMax = 8;

    // Returns a buffer that only the pool holds, or a new one. A picture still in the queue or
    // with a caller keeps its count above 1, so it is not overwritten. Once the pool has 8
    // buffers, further ones are simply freed after use.
    std::shared_ptr<std::vector<uint8_t>> free_buffer(size_t bytes) {
        for (auto& b : pool) {
            if (b.use_count() != 1) continue;
            // Pairs with the release of the last other owner's count, so its reads are done.
            std::atomic_thread_fence(std::memory_order_acquire);
            b->resize(bytes);
            return b;
        }
        auto b = std::make_shared<std::vector<uint8_t>>(bytes);
        if (pool.size() < kPoolMax) pool.push_back(b);
        return b;
    }

    // Decodes one packet and queues its pictures; null drains the pictures the decoder still holds
    // back. A packet the decoder rejects adds none.
    void decode_step(AVPacket* p) {
        auto& d = decoder->impl();
        std::vector<BgFrame> pics;
        if (avcodec_send_packet(d.ctx.get(), p) >= 0 || !p)
            detail::receive_sw_frames(
                d,
                [&](uint32_t w, uint32_t h, bool) -> uint8_t* {
                    auto buf = free_buffer(size_t(w) * 4 * h);
                    pics.push_back(BgFrame{buf, w, h});
                    return buf->data();
                },
                [&] { pics.pop_back(); });
        auto ts = decoder->take_timestamps();
        // Timestamps are matched by position, so they are used only when the counts agree. With 3
        // pictures and 2 timestamps, all 3 are queued without one and skip the order check.
        const bool with_ts = ts.size() == pics.size();
        for (size_t i = 0; i < pics.size(); ++i)
            queue.push_back({std::move(pics[i]), with_ts ? std::optional<int64_t>(ts[i]) : std::nullopt});
        since_loop += pics.size();
    }

    // Seeks to the start, or reopens the file if seeking fails. Reopening does not repeat
    // check_file, and stream keeps its index, so path must still name the same file.
    std::expected<void, Err> rewind() {
        if (avformat_seek_file(in.get(), -1, std::numeric_limits<int64_t>::min(), 0,
                               std::numeric_limits<int64_t>::max(), 0) >= 0)
            return {};
        auto again = open_bg_input(path);
        if (!again) return std::unexpected(again.error());
        in = std::move(*again);
        return {};
    }
};

BgVideoPlayer::BgVideoPlayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BgVideoPlayer::BgVideoPlayer(BgVideoPlayer&&) noexcept = default;
BgVideoPlayer& BgVideoPlayer::operator=(BgVideoPlayer&&) noexcept = default;
BgVideoPlayer::~BgVideoPlayer() = default;

std::expected<BgVideoPlayer, BgVideoError> BgVideoPlayer::open(const std::string& path) {
    auto c = check_file(path);
    if (!c) return std::unexpected(c.error());
    auto p = std::make_unique<Impl>();
    p->path = path;
    p->stream = c->stream;
    p->info = c->info;
    p->params = avcodec_parameters_alloc();
    // The parameters are copied before the input is moved out of c, which this line still reads
    // through.
    if (!p->params || !p->pkt || avcodec_parameters_copy(p->params, c->in->streams[c->stream]->codecpar) < 0)
        return std::unexpected(Err::decode_failed);
    p->in = std::move(c->in);
    auto d = Decoder::create(p->params, false);
    if (!d) return std::unexpected(Err::decode_failed);
    p->decoder.emplace(std::move(*d));
    return BgVideoPlayer(std::move(p));
}

// Hands out queued pictures first and reads on only when the queue is empty, so one call may read
// many packets.
std::expected<BgFrame, BgVideoError> BgVideoPlayer::next_frame() {
    Impl& p = *impl_;
    for (;;) {
        while (!p.queue.empty()) {
            auto e = std::move(p.queue.front());
            p.queue.pop_front();
            if (!e.frame) {
                ++p.loops;
                // Timestamps start over with each pass; without the reset, the first picture of
                // the next pass would count as a violation.
                p.last_ts.reset();
                continue;
            }
            if (e.ts) {
                // Equal timestamps count too. For 0, 1024, 512, 768 the result is one violation,
                // since 768 is compared with 512.
                if (p.last_ts && *e.ts <= *p.last_ts) ++p.order_violations;
                p.last_ts = e.ts;
            }
            return std::move(*e.frame);
        }
        if (av_read_frame(p.in.get(), p.pkt.get()) >= 0) {
            if (p.pkt->stream_index == p.stream) p.decode_step(p.pkt.get());
            av_packet_unref(p.pkt.get());
            continue;
        }
        // Draining comes before the marker, so held-back pictures belong to the pass that is
        // ending. The flush further down is needed because a drained decoder takes no new packets
        // until then.
        p.decode_step(nullptr);
        // A whole pass without a picture would otherwise repeat forever inside this call.
        if (p.since_loop == 0) return std::unexpected(Err::decode_failed);
        p.queue.push_back({std::nullopt, std::nullopt});
        p.since_loop = 0;
        p.decoder->flush();
        if (auto r = p.rewind(); !r) return std::unexpected(r.error());
    }
}

uint64_t BgVideoPlayer::loops() const { return impl_->loops; }
uint64_t BgVideoPlayer::order_violations() const { return impl_->order_violations; }
const BgVideoInfo& BgVideoPlayer::info() const { return impl_->info; }

std::chrono::nanoseconds frame_interval(const BgVideoPlayer& player) {
    // 30 fps gives 33,333,333 ns and 60 fps gives 16,666,667 ns.
    return std::chrono::nanoseconds(std::llround(1e9 / player.info().fps));
}

}  // namespace mirun::encode
