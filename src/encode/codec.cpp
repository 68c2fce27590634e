// FFmpeg set-up shared by every encoder and decoder: log capture, errors, the video-context lock
// and the hardware-encoder override list.
#include "encode/codec.hpp"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::encode {
namespace {

constexpr size_t kLogLines = 6;

// The mutex guards lines, which the log callback fills and take_ffmpeg_log empties, possibly on
// different threads.
struct LogBuffer {
    std::mutex mutex;
    std::deque<std::string> lines;
};
LogBuffer& log_buffer() {
    static LogBuffer* buffer = new LogBuffer;  // lives for the whole process, also during exit
    return *buffer;
}

std::recursive_mutex& video_ctx_mutex() {
    // Never destroyed, so a thread still running during exit can lock it.
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}

// Keeps valid UTF-8 and puts U+FFFD in place of each invalid sequence.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length; a stray continuation byte or anything from 0xF8
        // up gives 0 and is invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        // The bit patterns alone would let through overlong forms such as C0 80, so multi-byte
        // sequences get a second check.
        if (ok && len > 1 && !base::env::is_valid_utf8(in.substr(i, len))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so decoding resumes at the next possible start. A text cut
            // off after E3 81 ends in two U+FFFD.
            ++i;
        }
    }
    return out;
}

void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list vl) noexcept {
    // FFmpeg applies its log level only in its default callback, so this one must filter for
    // itself; larger numbers are less severe.
    if (level > AV_LOG_ERROR) return;
    char line[512] = {};
    int print_prefix = 1;
    va_list copy;
    va_copy(copy, vl);
    // Longer messages are cut to the buffer, possibly inside a character, which utf8_lossy then
    // repairs.
    av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    std::string text = base::env::trim_unicode_space(utf8_lossy(line));
    if (text.empty()) return;
    base::log::warn(kCodecTarget, "ffmpeg: {}", text);
    auto& buffer = log_buffer();
    // Taken only after the warning is written, so logging does not run under this lock.
    std::lock_guard lock(buffer.mutex);
    while (buffer.lines.size() >= kLogLines) buffer.lines.pop_front();
    buffer.lines.push_back(std::move(text));
}

}  // namespace

std::string CodecError::message() const {
    switch (kind_) {
        case Kind::NotFound:
            return "codec not found: " + text_;
        case Kind::Ffmpeg: {
            char buf[AV_ERROR_MAX_STRING_SIZE] = {};
            // av_strerror writes a generic text even for codes it does not know, so buf is usable
            // without checking the result.
            av_strerror(code_, buf, sizeof buf);
            return std::string("ffmpeg: ") + buf;
        }
        case Kind::Other:
            break;
    }
    return text_;
}

// The level and callback are global to the process; call_once makes repeated and concurrent calls
// harmless.
void init_ffmpeg_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(ffmpeg_log_callback);
    });
}

std::string take_ffmpeg_log() {
    std::deque<std::string> lines;
    {
        auto& buffer = log_buffer();
        std::lock_guard lock(buffer.mutex);
        // Swapping keeps the lock short; the joining works on the local copy.
        lines.swap(buffer.lines);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += " | ";
        out += lines[i];
    }
    return out;
}

VideoCtxGuard::VideoCtxGuard() { video_ctx_mutex().lock(); }
VideoCtxGuard::~VideoCtxGuard() { video_ctx_mutex().unlock(); }
void video_ctx_lock(void*) noexcept { video_ctx_mutex().lock(); }
void video_ctx_unlock(void*) noexcept { video_ctx_mutex().unlock(); }

// Unset gives nullopt, while a value without an allowed name gives an empty list, so callers can
// tell them apart. Repeated names are kept. If only "a" is allowed, "a, b" gives one entry and a
// warning about "b".
std::optional<std::vector<std::string>> hw_encoder_override(std::span<const std::string_view> allowed) {
    auto value = base::env::value("MIRUN_HW_ENCODER");
    if (!value) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest = *value;
    while (true) {
        size_t comma = rest.find(',');
        // Without a comma, find returns npos and substr takes the whole rest, which is the last
        // piece.
        std::string piece = base::env::trim_unicode_space(rest.substr(0, comma));
        bool kept = false;
        for (auto name : allowed) {
            if (piece == name) {
                out.emplace_back(name);
                kept = true;
                break;
            }
        }
        if (!kept)
            base::log::warn(kCodecTarget, "MIRUN_HW_ENCODER: この経路で未対応のエンコーダ指定を無視します: {}", piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace mirun::encode
